// The registration client's pieces that need no server: the fault table, the retry rule,
// the date-time texts, the certificate list and the text conversions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "registration/reg_server_errors.h"
#include "registration/reg_server_handler.h"
#include "xml_rpc/value/value.h"

namespace Quarry {
namespace {

using XmlRpc::Value;

// Listed faults get their own code. Zero, negative numbers and unlisted ones such as 3 or 99 share
// 0x980320.
TEST(RegServerFaults, TableRowsAndTheRestAsTheFaultText) {
  const struct {
    int fault;
    unsigned int code;
  } rows[] = {{1, 0x980366},  {2, 0x980367},  {10, 0x980368},  {20, 0x980332}, {21, 0x1EB0006}, {22, 0x98032C},
              {23, 0x980333}, {24, 0x980335}, {25, 0x1EB0014}, {40, 0x980370}, {41, 0x980371},  {42, 0x980372},
              {43, 0x980373}, {60, 0x98037A}, {80, 0x980352},  {81, 0x980353}, {82, 0x980355},  {83, 0x980354},
              {0, 0x980320},  {-1, 0x980320}, {-5, 0x980320},  {3, 0x980320},  {7, 0x980320},   {99, 0x980320}};
  for (const auto& row : rows) {
    const Common::Error e = MapFault(COMMON_LINE_TAG, row.fault, "server says");
    EXPECT_EQ(e.Code(), row.code) << row.fault;
    // Only the shared code keeps the server's text; it is then all a user has to tell such faults
    // apart.
    if (row.code == 0x980320) {
      EXPECT_EQ(Common::ToStdString(e.Text()), "server says");
    }
  }
  // A listed fault can replace the server's text, here "x", with a fixed message.
  EXPECT_EQ(Common::ToStdString(MapFault(COMMON_LINE_TAG, 22, "x").Text()),
            "You have exceeded the limit of registered computers.\nTo register a new computer, "
            "remove one of the registered computers from Zentrik Cloud.");
  // Fault 0 turns into an error that means success, so it adds no cause when attached as a
  // suberror.
  EXPECT_TRUE(MakeRegServerError(COMMON_LINE_TAG, Common::ToString("h:1"), 0, "x", "<r/>").IsSuccess());
}

TEST(RegServerFaults, RetryOnlyConnectionFailuresWithStatus500) {
  const Common::String address = Common::ToString("h:1");
  // Builds the error the way Execute does, with the fault number and the status chosen apart from
  // each other.
  const auto connection = [&](int fault, int status) {
    return ConvertTransportException(COMMON_LINE_TAG, XmlRpc::ConnectionException(fault, "why", status), address);
  };
  // The fault number makes no difference: both kinds are retried with status 500, and neither with
  // another status.
  EXPECT_TRUE(ShouldRetry(connection(XmlRpc::SystemError, 500)));
  EXPECT_TRUE(ShouldRetry(connection(XmlRpc::TransportError, 500)));
  EXPECT_FALSE(ShouldRetry(connection(XmlRpc::TransportError, 503)));
  EXPECT_FALSE(ShouldRetry(connection(XmlRpc::SystemError, 0x1E70011)));
  // A plain Exception carries no status, so there is nothing that could allow a retry.
  EXPECT_FALSE(
      ShouldRetry(ConvertTransportException(COMMON_LINE_TAG, XmlRpc::Exception(XmlRpc::SystemError, "why"), address)));
  // The server has answered here, and asking again would bring the same fault.
  EXPECT_FALSE(ShouldRetry(MapFault(COMMON_LINE_TAG, 22, "x")));
  const Common::Error e = connection(XmlRpc::SystemError, 500);
  EXPECT_EQ(e.Code(), kServerUnavailable);
  // The negative fault number is stored as an unsigned one; the cast brings back -32400.
  EXPECT_EQ(static_cast<long long>(e.GetNumber("ulxrErrorCode")), -32400);
  EXPECT_EQ(e.GetNumber("ulxrStatusCode"), 500u);
  EXPECT_STREQ(e.GetAString("ulxrErrorText"), "why");
  EXPECT_EQ(Common::ToStdString(e.GetWString("ServerAddrAndPort")), "h:1");
  // The list also fixes the order in which the fields were added.
  EXPECT_STREQ(e.GetFieldList(), "ulxrErrorCode,ulxrErrorText,ulxrStatusCode,ServerAddrAndPort,$module");
}

// Sets the time zone for one scope and then restores what was there before.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = getenv("TZ");
    // Remembers whether TZ was set at all, because an empty TZ and a missing one can mean
    // different zones.
    had_ = old != nullptr;
    // Copied, since the pointer from getenv may no longer hold after setenv.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The expected numbers are the same in each zone, so a conversion through local time would fail in
// at least one of them.
TEST(RegServerTime, Iso8601IsReadAsUtcInEveryZone) {
  for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"}) {
    const TimeZone scoped(zone);
    EXPECT_EQ(GetTimeFromISO8601("20240101T12:34:56"), 1704112496) << zone;
    // 30 February 2024 rolls over to 1 March: 60 days of 86400 seconds after 1704067200, the start
    // of the year.
    EXPECT_EQ(GetTimeFromISO8601("20240230T00:00:00"), 1709251200) << zone;
    EXPECT_EQ(GetTimeFromISO8601("19980717T14:08:55"), 900684535) << zone;
    // In July the zones have summer time: still the same instant.
    EXPECT_EQ(GetTimeFromISO8601("20240701T00:00:00"), 1719792000) << zone;
  }
  // 2100 is not a leap year although it divides by 4, so 1 March follows 28 February directly.
  EXPECT_EQ(GetTimeFromISO8601("21000301T00:00:00"), 4107542400);
  // The separator between date and time is not checked, and what follows the seventeenth character
  // is ignored.
  EXPECT_EQ(GetTimeFromISO8601("19700101-00:00:00xtrailing"), 0);
  // In turn: empty, one character short, a letter O for a zero, a letter in the minutes, and
  // blanks where digits belong.
  for (const char* bad : {"", "20240101T12:34:5", "2024O101T12:34:56", "20240101T1a:34:56", "        T  :  :  "}) {
    try {
      (void)GetTimeFromISO8601(bad);
      ADD_FAILURE() << bad;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), kBadExpirationDate) << bad;
    }
  }
}

// Names are percent-decoded where that is possible, entries without a name are skipped, and equal
// names are kept side by side.
TEST(RegServerList, EntriesFromNamedStructs) {
  const Value reply = Value::MakeArray({
      Value::MakeStruct({{"name", Value::String("cert%201")},
                         {"serial", Value::String("42")},
                         {"created", Value::DateTime("20240101T00:00:00")},
                         {"size", Value::Int(5)}}),
      Value::MakeStruct({{"serial", Value::String("no name")}}),
      Value::MakeStruct({{"name", Value::String("only")}}),
      Value::MakeStruct({{"name", Value::String("bad%zzname")}}),
      Value::MakeStruct({{"name", Value::String("only")}, {"x", Value::String("2")}}),
  });
  RegServerHandler::CertificateListType list;
  // An entry from before the call, to show that reading adds to the list and does not clear it.
  list.emplace(Common::ToString("kept"), Common::String());
  ReadCertificateList(reply, list);
  // The earlier entry plus four of the five structs, as the one without a name is left out.
  ASSERT_EQ(list.size(), 5u);
  const auto cert = list.find(Common::ToString("cert 1"));
  ASSERT_NE(cert, list.end());
  // The size was sent as an integer and comes out empty, while the text and date-time values are
  // taken over.
  EXPECT_EQ(Common::ToStdString(cert->second), "created=20240101T00:00:00;\tserial=42;\tsize=;\t");
  EXPECT_EQ(list.count(Common::ToString("only")), 2u);
  // %zz is no valid escape, so the name stays as it was sent.
  EXPECT_EQ(list.count(Common::ToString("bad%zzname")), 1u);
  EXPECT_EQ(list.count(Common::ToString("kept")), 1u);
  // Both the reply's own type and the type of a name are checked: a text is no array, and a number
  // is no name.
  EXPECT_THROW(ReadCertificateList(Value::String("x"), list), XmlRpc::TypeException);
  EXPECT_THROW(ReadCertificateList(Value::MakeArray({Value::MakeStruct({{"name", Value::Int(1)}})}), list),
               XmlRpc::TypeException);
}

TEST(RegServerText, ConversionsFailWithTheirCodes) {
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue one.
  try {
    (void)Utils::ConvertString(std::string("\xC3\x28"));
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kFromUtf8Failed);
    EXPECT_EQ(Common::ToStdString(e.Text()), "can't convert string from UTF8");
  }
  // The explicit length of 5 puts the NUL inside the std::string; the conversion still stops there
  // and drops the rest.
  EXPECT_EQ(Common::ToStdString(Utils::ConvertString(std::string("ab\0cd", 5))), "ab");
}

}  // namespace
}  // namespace Quarry
