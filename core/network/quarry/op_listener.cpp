/*
 * Sends operation notices and a system-information document to the storage service through a
 * client handle. A send checks that Init has run, logs an event, moves onto a coroutine of the
 * process and makes the library call under a RequestTimeout. The operationBegun_ flag links the
 * begin and success notices, whose results are dropped, while a refused document is thrown as an
 * error.
 */
#include "core/network/quarry/op_listener.h"

#include <json/writer.h>

#include <string>

#include "core/common/events.h"
#include "core/common/message_table.h"
#include "core/common/string.h"
#include "core/network/quarry/coroutine_call.h"
#include "core/network/quarry/request_timeout.h"
#include "core/network/quarry/trace.h"
#include "core/resizer/strata3/error_conversion.h"

namespace Quarry {

namespace {

void Notice(const std::string& text) { Common::Event(Common::EventLevelInformation, kModule, 0, text.c_str()); }

}  // namespace

void QuarryOpListener::Init(pylon_process* process, quarry_client* handle, unsigned timeoutMs) {
  process_ = process;
  handle_ = handle;
  timeoutMs_ = timeoutMs;
  // A new Init forgets an operation begun earlier, so a success sends nothing until the next
  // begin.
  operationBegun_ = false;
  Notice("QuarryOpListener::Init Timeout: " + std::to_string(timeoutMs));
}

void QuarryOpListener::Check() const {
  if (process_ == nullptr || handle_ == nullptr) pylon_bug_at(__FILE__, __LINE__, "QuarryOpListener used before Init");
}

void QuarryOpListener::DoBegin(int code) {
  Check();
  Notice(FormatString("quarry_client_operation_begin op: %d quarry_client: %p", code, static_cast<void*>(handle_)));
  OnCoroutine(process_, [&] {
    File::RequestTimeout timeout(static_cast<int>(timeoutMs_));
    // The notice is advisory: the operation goes on whatever the service answers.
    (void)quarry_client_operation_begin(handle_, code);
  });
  // This is a flag and not a count: two begins in a row are closed by one success. It is set even
  // when the service refused the begin, as that result is dropped.
  operationBegun_ = true;
}

void QuarryOpListener::DoSucceeded() {
  // Tested before Check, so a success without a begin returns quietly even on a listener that was
  // never initialised.
  if (!operationBegun_) return;
  Check();
  Notice(FormatString("quarry_client_operation_succeeded quarry_client: %p", static_cast<void*>(handle_)));
  OnCoroutine(process_, [&] {
    File::RequestTimeout timeout(static_cast<int>(timeoutMs_));
    (void)quarry_client_operation_succeeded(handle_);
  });
  operationBegun_ = false;
}

void QuarryOpListener::DoSysInfo(const Json::Value& value) {
  Check();
  Notice(FormatString("quarry_sysinfo quarry_client: %p", static_cast<void*>(handle_)));
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // The text is built before the move and stays alive in this frame while the call borrows its
  // pointer.
  const std::string document = Common::TrimNewLine(Json::writeString(builder, value));
  const int result = OnCoroutine(process_, [&] {
    File::RequestTimeout timeout(static_cast<int>(timeoutMs_));
    return quarry_sysinfo(handle_, document.c_str());
  });
  // Service error 37 ends up as 0x2032715 with 0x29B0025 as its cause.
  if (result != 0) {
    Common::Error error(COMMON_LINE_TAG, 0x2032715, GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_SYSINFO));
    error.AddSuberror(Strata3::ToCommonError(COMMON_LINE_TAG, "quarry_sysinfo", result, nullptr, nullptr));
    throw error;
  }
}

}  // namespace Quarry
