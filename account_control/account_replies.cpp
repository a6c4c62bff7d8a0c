/*
 * Turns the parsed XML replies of the account service into plain result structures and throws when
 * a needed value is missing or malformed. The account info and redirect parsers receive the status
 * error as an argument and settle it before reading results, because a refusal for a disabled
 * account may become the more exact account type error. The other parsers rely on the caller
 * having checked the status. A bad datacenter entry is logged and skipped instead of failing the
 * whole reply. The only lasting state is the table of country names, built at its first use.
 */
#include "account_control/account_replies.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "account_control/status_mapping.h"
#include "core/common/events.h"
#include "core/common/log_stream.h"
#include "core/common/message_table.h"
#include "core/common/number_text.h"
#include "core/common/uri/uri.h"
#include "core/common/uri/uri_encoding.h"
#include "xml_rpc/request_poster.h"
#include "xml_rpc/rpc_errors.h"

namespace AccountControl {

namespace {

using Ostro::Rpc::StringFromTag;
using Ostro::Rpc::StringFromTagOpt;
using Tag = xml_parser::tag;

Common::String U(const char* text) { return Common::ToString(text); }

[[noreturn]] void Throw(const Common::LineTag& tag, unsigned int code, const TextFromMessageFile& text) {
  throw Common::Error(tag, code, GetTextFromMessageFile(text));
}

// The default is midnight, which ParseTime also returns for text it cannot read.
struct Time {
  unsigned int Hours = 0;
  unsigned int Minutes = 0;
  unsigned int Seconds = 0;
};

uint64_t NumberFromString(const Common::String& text) {
  unsigned long long value = 0;
  if (!TextToNumber(value, text.c_str(), 10)) {
    Throw(COMMON_LINE_TAG, kFieldNotNumberCode, TEXT_ERROR_ACCOUNT_SERVER_FIELD_NOT_NUMBER);
  }
  return value;
}

// A missing element and an empty one both give the fallback. Text that is present but not a number
// still throws.
uint64_t NumberFromTagOpt(const Tag* tag, const std::string& name, uint64_t fallback) {
  const Common::String text = StringFromTagOpt(tag, name, Common::String());
  return text.empty() ? fallback : NumberFromString(text);
}

// A bad time is logged and does not throw, so one damaged field does not cost the caller the whole
// account info.
Time ParseTime(const Common::String& text) {
  const std::string narrow = Common::ToStdString(text);
  Time t;
  if (std::sscanf(narrow.c_str(), "%u:%u:%u", &t.Hours, &t.Minutes, &t.Seconds) != 3) {
    _log_line_tag tag;
    OSTRO_LOG_LINE_TAG(tag);
    Ostro::LogStreamWrapper([&tag](const std::string& line) {
      Log(tag, Common::EventLevelWarning, Ostro::Rpc::TraceChannel, "%s", line.c_str());
    }) << "Failed to parse time value: "
       << narrow;
    // A fresh value is returned because sscanf may have filled part of t: "10:20" sets hours and
    // minutes before it fails.
    return Time();
  }
  return t;
}

// Unlike the time, the date is required in full: "2027-03-04" gives 2027, 3 and 4, while "2027-03"
// matches only two numbers and throws.
Common::DateTime__V2::DateTime FormatDateTimeFromTag(const Tag* tag, const std::string& name, const Time& time) {
  const std::string narrow = Common::ToStdString(StringFromTag(tag, name));
  unsigned int year = 0;
  unsigned int month = 0;
  unsigned int day = 0;
  if (std::sscanf(narrow.c_str(), "%u-%u-%u", &year, &month, &day) != 3) {
    Throw(COMMON_LINE_TAG, kInvalidReplyFormatCode, TEXT_ERROR_ACCOUNT_SERVER_INVALID_REPLY_FORMAT);
  }
  Common::DateTime__V2::DateTime result(Common::DateTimeKind::Utc);
  result.FillDateTimes(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                       static_cast<int>(time.Hours), static_cast<int>(time.Minutes), static_cast<int>(time.Seconds), 0,
                       -1);
  return result;
}

// The comparison is exact, including case: "monthly" is known, "Monthly" gives TariffUnknown.
TariffType TariffTypeOf(const Common::String& word) {
  if (word == U("Unlimited")) return TariffUnlimited;
  if (word == U("Mobile")) return TariffMobile;
  if (word == U("NoCloud")) return TariffNoCloud;
  if (word == U("monthly")) return TariffMonthly;
  return TariffUnknown;
}

void ParseTariffData(const Tag* tag, TariffInfo& info) {
  info.Description = StringFromTagOpt(tag, "Description", Common::String());
  info.Name = StringFromTag(tag, "Name");
  // The reply counts the quota in units of 2^30, so 2 becomes 2147483648.
  info.Quota = NumberFromString(StringFromTag(tag, "Quota")) << 30;
  info.Type = TariffTypeOf(StringFromTagOpt(tag, "Type", Common::String()));
}

void ParseTariffSubscription(const Tag* data, TariffSubscription& s) {
  const Tag* tag = data->findTag("Subscription");
  if (tag == nullptr) {
    Throw(COMMON_LINE_TAG, kInvalidReplyFormatCode, TEXT_ERROR_ACCOUNT_SERVER_INVALID_REPLY_FORMAT);
  }
  // A subscription element without a tariff id is accepted as having no tariff: the structure
  // keeps its defaults and the fields below are not required.
  if (tag->findTag("CloudkeepTariffId") == nullptr) return;
  // Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1.
  s.Id = static_cast<int32_t>(static_cast<uint32_t>(NumberFromString(StringFromTag(tag, "CloudkeepTariffId"))));
  const Common::String billing = StringFromTagOpt(tag, "RecurringBillingStatus", Common::String());
  // An absent or empty element gives BillingAbsent. A word that is not listed gives BillingOther,
  // so new words from the server do not cause an error.
  s.RecurringBillingStatus = billing.empty()       ? BillingAbsent
                             : billing == U("ACT") ? BillingActive
                             : billing == U("HLD") ? BillingHeld
                                                   : BillingOther;
  const Common::String status = StringFromTag(tag, "SubscriptionStatus");
  // A word that is not listed counts as expired.
  s.SubscriptionStatus = status == U("ACTIVE")                    ? SubscriptionActive
                         : status == U("EXPIRED_READ_WRITE_MODE") ? SubscriptionExpiredReadWrite
                         : status == U("EXPIRED_READ_ONLY_MODE")  ? SubscriptionExpiredReadOnly
                                                                  : SubscriptionExpired;
  ParseTariffData(tag, s);
  if (tag->findTag("IsTrial") != nullptr) s.IsTrial = NumberFromString(StringFromTag(tag, "IsTrial")) == 1;
  // Without a time in the reply, a date counts until its last second. The same time is applied to
  // all three dates.
  Time time{23, 59, 59};
  if (tag->findTag("ExpireTimeUTC") != nullptr) time = ParseTime(StringFromTag(tag, "ExpireTimeUTC"));
  s.Expire = FormatDateTimeFromTag(tag, "Expire", time);
  s.ExpirationFullAccess = FormatDateTimeFromTag(tag, "ExpirationFullAccess", time);
  if (tag->findTag("ExpirationReadOnly") != nullptr) {
    s.ExpirationReadOnly = FormatDateTimeFromTag(tag, "ExpirationReadOnly", time);
  }
}

// The data element's "Status" word, when the reply has a data element with one.
bool DataStatusIs(const Tag* data, const char* word) {
  // The null test must come first, since the account info parser passes null when the reply's data
  // could not be read.
  return data != nullptr && data->findTag("Status") != nullptr &&
         StringFromTagOpt(data, "Status", Common::String()) == U(word);
}

struct Country {
  const char* entryName;
  const TextFromMessageFile* entry;
};

// The included list is expanded into one row per message, holding the entry's name as text and its
// address. The narrow texts expand to nothing, because their entries do not fit the pointer type
// of the table.
#define MESSAGE_TEXT(name, text) {#name, &name},
#define MESSAGE_NARROW_TEXT(name, text)
const Country kEntries[] = {
#include "core/common/message_table_entries.inc"
};
#undef MESSAGE_TEXT
#undef MESSAGE_NARROW_TEXT

}  // namespace

Common::DateTime__V2::DateTime InvalidTime() { return Common::DateTime__V2::DateTime(Common::DateTimeKind::Utc); }

// Tries the message table first, then the name sent by the server, then the code itself, so the
// result is empty only if both arguments are.
Common::String GetLocalizedCountryName(const Common::String& code, const Common::String& fallback) {
  // The map is filled once, and the language makes that first run safe when several threads arrive
  // together. Later calls only read it.
  static const std::map<Common::String, const TextFromMessageFile*> names = [] {
    std::map<Common::String, const TextFromMessageFile*> m;
    const size_t prefix = std::strlen("TEXT_CLDR_");
    for (const Country& c : kEntries) {
      // Only names with this prefix are country entries. The rest of the name becomes the key, so
      // TEXT_CLDR_DE is found under "DE".
      if (std::strncmp(c.entryName, "TEXT_CLDR_", prefix) == 0) m.emplace(U(c.entryName + prefix), c.entry);
    }
    return m;
  }();
  const auto found = names.find(code);
  if (found != names.end()) return Common::String(GetTextFromMessageFile(*found->second));
  return fallback.empty() ? code : fallback;
}

uint64_t ParseCreateAccountReply(const Ostro::Rpc::MethodCallReply& reply) {
  unsigned long long id = 0;
  if (!TextToNumber(id, StringFromTag(reply.Reply(), "AccountId").c_str(), 10)) {
    Throw(COMMON_LINE_TAG, kAccountIdNotNumberCode, TEXT_ERROR_ACCOUNT_ID_NOT_NUMBER);
  }
  return id;
}

AccountInfo ParseAccountInfoReply(const Ostro::Rpc::MethodCallReply& reply, const Common::Error& status) {
  if (!status.IsSuccess()) {
    // Stays null if Reply() throws, so the refusal itself is still reported and not the trouble in
    // reading its data.
    const Tag* data = nullptr;
    try {
      data = reply.Reply();
    } catch (const Common::Error& e) {
      // A refusal may come without usable data, so that one code is passed over in silence; other
      // errors are logged.
      if (e.Code() != Ostro::Rpc::kInvalidReplyFormatCode) Common::Event(Common::EventLevelWarning, e);
    }
    if (status.Code() == kStatusAccountDisabledCode && DataStatusIs(data, "IncorrectAccountType")) {
      Throw(COMMON_LINE_TAG, kInvalidAccountTypeCode, TEXT_ERROR_SERVER_STATUS_ACCOUNT_INVALID_TYPE);
    }
    throw status;
  }
  AccountInfo info;
  const Tag* data = reply.Reply();
  ParseTariffSubscription(data, info.Subscription);
  const Common::String days = StringFromTagOpt(data, "DaysUntilDestruct", Common::String());
  if (!days.empty()) {
    const auto value = static_cast<int64_t>(NumberFromString(days));
    // Values above the signed range turn negative in the cast and end as 0: 18446744073709551615
    // becomes -1, then 0.
    info.DaysUntilDestruct = value > 0 ? value : 0;
  }
  info.UserInteractionRequired = NumberFromTagOpt(data, "UserInteractionRequired", 0) == 1;
  // The all-ones fallback becomes -1 when narrowed, so a missing interval reads as -1 and differs
  // from a sent 0.
  info.PollingInterval = static_cast<int32_t>(static_cast<uint32_t>(NumberFromTagOpt(data, "PollingInterval", ~0ull)));
  info.CloudPromote = NumberFromTagOpt(data, "CloudPromote", 0) == 1;
  return info;
}

std::vector<DatacenterInfo> ParseGetDatacentersReply(const Ostro::Rpc::MethodCallReply& reply) {
  std::vector<DatacenterInfo> list;
  const Tag* centers = reply.Reply()->findTag("DataCenters");
  // A reply without the element gives an empty list, not an error.
  if (centers == nullptr) return list;
  for (const Tag* child : centers->children) {
    // The try block is inside the loop, and the entry is appended as its last step, so a failing
    // entry leaves nothing half filled in the list.
    try {
      if (child->name != "DataCenter") {
        Throw(COMMON_LINE_TAG, kInvalidReplyFormatCode, TEXT_ERROR_ACCOUNT_SERVER_INVALID_REPLY_FORMAT);
      }
      DatacenterInfo dc;
      dc.Name = StringFromTag(child, "Name");
      dc.Url = StringFromTag(child, "URL");
      if (dc.Url.empty()) {
        Throw(COMMON_LINE_TAG, kInvalidReplyFormatCode, TEXT_ERROR_ACCOUNT_SERVER_INVALID_REPLY_FORMAT);
      }
      Common::String distance = StringFromTag(child, "Distance");
      // NumberFromString yields unsigned values, so the sign is handled apart: "-15" is read as
      // 15, then 0 - 15 wraps to 4294967281, which is -15 as a signed number.
      const bool negative = !distance.empty() && distance.front() == u'-';
      if (negative) distance.erase(0, 1);
      const auto magnitude = static_cast<uint32_t>(NumberFromString(distance));
      dc.Distance = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
      const Common::String status = StringFromTag(child, "Status");
      dc.Status = status == U("Active")     ? DatacenterActive
                  : status == U("Inactive") ? DatacenterInactive
                                            : DatacenterOther;
      dc.Id = NumberFromString(StringFromTag(child, "Id"));
      dc.Country = StringFromTag(child, "Country");
      dc.CountryName = GetLocalizedCountryName(dc.Country, StringFromTagOpt(child, "CountryName", Common::String()));
      list.push_back(std::move(dc));
    } catch (const Common::Error& e) {
      Common::Event(Common::EventLevelDebug, e);
    }
  }
  return list;
}

Common::String ParseGetLoginLinkReply(const Ostro::Rpc::MethodCallReply& reply) {
  return StringFromTag(reply.Reply(), "Link");
}

RegistrationServerInfo ParseGetRedirectReply(const Ostro::Rpc::MethodCallReply& reply, const Common::Error& status) {
  if (!status.IsSuccess()) {
    // Only this refusal can have the account type as its reason, so the data is read for no other
    // status.
    if (status.Code() == kStatusAccountDisabledCode) {
      const Tag* data = reply.Reply();
      if (DataStatusIs(data, "IncorrectAccountType")) {
        Throw(COMMON_LINE_TAG, kInvalidAccountTypeCode, TEXT_ERROR_SERVER_STATUS_ACCOUNT_INVALID_TYPE);
      }
    }
    throw status;
  }
  RegistrationServerInfo info;
  const Tag* data = reply.Reply();
  info.WebRestoreHost = StringFromTag(data, "WebRestoreHost");
  const Common::Uri uri(StringFromTag(data, "Url"));
  info.Host = uri.Host();
  // The port is -1 when the address names none; the HTTPS port is used then.
  info.Port = uri.Port() == -1 ? 443 : uri.Port();
  if (info.Host.empty() || info.WebRestoreHost.empty()) {
    Throw(COMMON_LINE_TAG, kRedirectCode, TEXT_ERROR_SERVER_REG_SERVER_URI_MISSED);
  }
  std::map<Common::String, Common::String> query;
  Common::ParseUriQuery(uri.Query(), query, 0);
  const auto cipher = query.find(U("cipher"));
  if (cipher != query.end()) info.ClientId = cipher->second;
  // The cipher carries its carriage returns as exclamation marks. They are put back after the
  // query has been split and decoded.
  for (unsigned short& unit : info.ClientId) {
    if (unit == u'!') unit = u'\r';
  }
  // Catches both a missing cipher parameter and an empty one, since the client id is empty in
  // either case.
  if (info.ClientId.empty()) Throw(COMMON_LINE_TAG, kRedirectCode, TEXT_ERROR_SERVER_REG_SERVER_URI_INVALID);
  return info;
}

}  // namespace AccountControl
