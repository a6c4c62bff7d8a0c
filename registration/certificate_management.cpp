// Certificate list, revocation and forgetting, the data-center address and account info.
#include "core/common/message_table.h"
#include "core/common/uri/uri_encoding.h"
#include "registration/reg_server_errors.h"
#include "registration/reg_server_handler_impl.h"

namespace Quarry {

namespace {

// Compares against the ASCII range, so the result depends neither on the locale nor on the sign of
// char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to year-month-01 on the Gregorian calendar, month 1 to 12.
long long DaysFromCivil(long long year, long long month) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. The subtraction of 399 makes the division round down for
  // negative years, so yoe stays within 0 to 399.
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long yoe = year - era * 400;
  // Days from March 1 to the first of the month: 0 for March, (153 * 1 + 2) / 5 = 31 for April and
  // 306 for January.
  const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts the count to start at 1970-01-01. For January 1970 the year is 1969, so era is 4 and
  // doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

// Reads the form 19700102T00:00:10. The characters at 8, 11 and 14 may be anything, text after
// position 16 is ignored, and no time zone is applied.
time_t GetTimeFromISO8601(const std::string& text) {
  static const int kDigitAt[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 16};
  bool ok = text.size() >= 17;
  // Once ok is false the index is no longer evaluated, so a short text is not read past its end.
  for (int at : kDigitAt) ok = ok && IsDigit(text[static_cast<size_t>(at)]);
  if (!ok) {
    throw Common::Error(COMMON_LINE_TAG, kBadExpirationDate,
                        GetTextFromMessageFile(TEXT_ERR_INVALID_EXPIRATION_DATE_FORMAT));
  }
  auto number = [&text](size_t at, size_t count) {
    long long value = 0;
    for (size_t i = 0; i < count; ++i) value = value * 10 + (text[at + i] - '0');
    return value;
  };
  long long year = number(0, 4);
  long long month = number(4, 2);
  // Out-of-range fields roll over as the C library's calendar does: month 13 is January of
  // the next year, day 30 of February is in March.
  year += (month - 1) >= 0 ? (month - 1) / 12 : -((12 - month) / 12);
  // Must follow the year's adjustment, which needs the raw month. Month 13 becomes 1 with the year
  // raised by one; month 0 becomes 12 with the year lowered by one.
  month = ((month - 1) % 12 + 12) % 12 + 1;
  const long long days = DaysFromCivil(year, month) + number(6, 2) - 1;
  // For 19700102T00:00:10, days is 1, which gives 86400 + 10 = 86410.
  return static_cast<time_t>(((days * 24 + number(9, 2)) * 60 + number(12, 2)) * 60 + number(15, 2));
}

// Adds to the list without clearing it, so entries the caller already had remain.
void ReadCertificateList(const XmlRpc::Value& reply, RegServerHandler::CertificateListType& list) {
  for (const XmlRpc::Value& item : reply.asArray()) {
    std::string name;
    // Tells a missing name from an empty one: only the former drops the item.
    bool named = false;
    std::string attributes;
    for (const auto& [member, value] : item.asStruct()) {
      if (member == "name") {
        name = value.asString();
        named = true;
        continue;
      }
      // Each member other than the name becomes "member=value;" and a tab. A value that is neither
      // a string nor a date leaves the part after "=" empty, but its member is still listed.
      attributes += member + "=";
      if (value.type() == XmlRpc::Value::Type::String) {
        attributes += value.asString();
      } else if (value.type() == XmlRpc::Value::Type::DateTime) {
        attributes += value.asDateTime();
      }
      attributes += ";\t";
    }
    if (!named) continue;
    Common::String key = Utils::ConvertString(name);
    try {
      key = Common::DecodeSymbols(key);
    } catch (const Common::Error&) {
      // A bad percent sequence leaves the name as the server sent it.
    }
    list.emplace(key, Utils::ConvertString(attributes));
  }
}

void RegServerHandlerImpl::GetCertificateList(CertificateListType& list) {
  RsLog(2, "Getting certificates list for user id: ");
  const XmlRpc::MethodResponse response = ExecuteWithRetry(NewCall("GetCertificateList"), kTries);
  ReadCertificateList(response.getResult(), list);
}

void RegServerHandlerImpl::RevokeCertificate(const Common::String& serial) {
  const std::string text = Utils::ConvertString(serial);
  RsLog(2, "Revoking certificate for user id: , serial: " + text);
  XmlRpc::MethodCall call = NewCall("RevokeCertificate");
  call.addParam(XmlRpc::Value::String(text));
  (void)ExecuteWithRetry(call, kTries);
}

void RegServerHandlerImpl::ForgetCertificate(const Common::String& name) {
  const std::string text = Utils::ConvertString(name);
  RsLog(2, "Forget certificate for user id: , name: " + text);
  XmlRpc::MethodCall plain = NewCall("ForgetCertificate");
  plain.addParam(XmlRpc::Value::String(text));
  (void)ExecuteWithRetry(plain, kTries);
  // The server may keep the name in its percent-encoded form.
  const std::string encoded = Common::EncodeSymbols(text, 0);
  // A name that encoding does not change was already sent above. If that first call throws, the
  // encoded form is not tried.
  if (encoded == text) return;
  XmlRpc::MethodCall again = NewCall("ForgetCertificate");
  again.addParam(XmlRpc::Value::String(encoded));
  (void)ExecuteWithRetry(again, kTries);
}

Common::String RegServerHandlerImpl::GetDatacenterAddress() {
  RsLog(2, "Get datacenter address for user id: ");
  const XmlRpc::MethodResponse response = ExecuteWithRetry(NewCall("GetDatacenterAddress"), kTries);
  const Common::String address = Utils::ConvertString(response.getResult().asString());
  RsLog(2, "Datacenter address: " + Utils::ConvertString(address));
  return address;
}

// Fields whose members are absent from the reply keep the caller's values, and unknown members are
// skipped. A malformed date throws midway, when earlier members may already be stored.
void RegServerHandlerImpl::GetAccountInfo(AccountInfo& info) {
  RsLog(2, "Getting account info");
  const XmlRpc::MethodResponse response = ExecuteWithRetry(NewCall("GetAccountInfo"), kTries);
  for (const auto& [member, value] : response.getResult().asStruct()) {
    if (member == "files") {
      info.FileCount = value.asInt();
    } else if (member == "quota") {
      // Widened before multiplying: a quota of 100 gives 104857600, but 2048 gives 2147483648,
      // which no longer fits a 32-bit int.
      info.QuotaBytes = static_cast<int64_t>(value.asInt()) * 1048576;
    } else if (member == "expiration") {
      info.ExpirationTime = GetTimeFromISO8601(value.asDateTime());
    } else if (member == "full_access_expiration") {
      info.FullAccessExpirationTime = GetTimeFromISO8601(value.asDateTime());
    } else if (member == "read_only_expiration") {
      info.ReadOnlyExpirationTime = GetTimeFromISO8601(value.asDateTime());
    }
  }
}

}  // namespace Quarry
