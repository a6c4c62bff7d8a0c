/*
 * Checks three edges of the client without a server: how transport faults become errors, what a
 * trace line shows, and what a stopped controller answers. The logging double records lines in
 * shared state, so the trace test resets it first.
 */
#include "xml_rpc/request_poster.h"

#include <gtest/gtest.h>

#include "core/common/message_table.h"
#include "core/common/testing/logging_double.h"
#include "core/common/uri/uri.h"
#include "xml_rpc/rpc_errors.h"
#include "xml_rpc/ulxr_controller.h"

namespace {

TEST(RequestPoster, TransportFaultCodesChooseTheMessage) {
  struct Case {
    int fault;
    const TextFromMessageFile& text;
  } cases[] = {{XmlRpc::SystemError, TEXT_ERROR_OSTRO_XMLRPC_SSL_START_CLIENT_CONNECTION_ERROR},
               {XmlRpc::TransportError, TEXT_ERROR_OSTRO_XMLRPC_ULXMLRPCPP_LIBRARY_ERROR},
               {7, TEXT_ERROR_OSTRO_XMLRPC_ULXMLRPCPP_LIBRARY_ERROR}};
  for (const Case& c : cases) {
    const Common::Error e =
        Ostro::Rpc::ConvertUlxrException(XmlRpc::ConnectionException(c.fault, "why", 500), COMMON_LINE_TAG);
    EXPECT_EQ(e.Code(), Ostro::Rpc::kUlxrExceptionCode);
    EXPECT_EQ(e.Text(), Common::String(GetTextFromMessageFile(c.text))) << c.fault;
    // The field is unsigned; the cast back restores the sign, so a negative fault code would
    // compare equal too.
    EXPECT_EQ(static_cast<long long>(e.GetNumber("ulxrErrorCode")), c.fault);
    EXPECT_STREQ(e.GetAString("ulxrErrorText"), "why");
  }
}

TEST(RequestPoster, TraceLinesAreMaskedAndCutAtTheFirstZero) {
  LoggingDouble::Reset();
  // The line break inside the password makes the mask reach for an end tag on a later line.
  const char text[] = "<Password>p\nw</Password>\0hidden";
  // Dropping only the literal's final terminator keeps the embedded zero and "hidden" in the
  // string, so the cut is really exercised.
  Ostro::Rpc::TraceRpcCallWithThread(std::string(text, sizeof text - 1));
  ASSERT_EQ(LoggingDouble::Calls().size(), 1u);
  const auto& call = LoggingDouble::Calls()[0];
  EXPECT_EQ(call.channel, "hx-rpc-client");
  EXPECT_EQ(call.level, 1);
  EXPECT_EQ(call.message.substr(0, 2), "0x");
  EXPECT_NE(call.message.find(": <Password>XXXX</Password>"), std::string::npos);
  EXPECT_EQ(call.message.find("hidden"), std::string::npos);
}

TEST(RequestPoster, StoppingControllerSendsNothing) {
  Ostro::Rpc::UlxrController controller;
  // After this call a post yields an empty body instead of an exception, and new connections are
  // turned down.
  controller.StopAll();
  // A port nothing listens on: any attempt to connect would throw.
  EXPECT_EQ(controller.MsgPost("<x/>", Common::Uri(Common::ToString("https://127.0.0.1:1/")), nullptr), "");
  EXPECT_FALSE(controller.AddConnectionImpl(nullptr, {"h", 1}, 10));
}

}  // namespace
