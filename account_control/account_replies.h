/*
 * Turns the account service's replies into plain structs and values. The caller checks the reply's
 * status first and passes the outcome to the two parsers that take it, which may swap a refusal
 * for a more exact error found in the reply's data. Parse failures are thrown as Common::Error,
 * while the initial values in the structs remain for optional fields the reply leaves out.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/date_time.h"
#include "core/common/error.h"
#include "core/common/string.h"
#include "xml_rpc/method_call_reply.h"

namespace AccountControl {

constexpr unsigned int kAccountIdNotNumberCode = 0x1EB00C8;
constexpr unsigned int kInvalidReplyFormatCode = 0x1EB00C9;
// Also the error for a number below its range: a DaysUntilDestruct of -3 gives it.
constexpr unsigned int kFieldNotNumberCode = 0x1EB00CA;
constexpr unsigned int kInvalidAccountTypeCode = 0x1EB0007;
// Raised when the redirect URL has no cipher parameter or WebRestoreHost is empty. A
// WebRestoreHost element that is absent altogether gives 0x1E70006 instead.
constexpr unsigned int kRedirectCode = 0x1EB01FF;

enum TariffType : int32_t {
  TariffUnknown = 0,
  TariffUnlimited = 1,
  TariffMobile = 2,
  TariffNoCloud = 3,
  TariffMonthly = 4
};
enum RecurringBillingStatus : int32_t { BillingOther = 0, BillingActive = 1, BillingHeld = 2, BillingAbsent = 3 };
enum SubscriptionStatus : int32_t {
  SubscriptionActive = 0,
  SubscriptionExpiredReadWrite = 1,
  SubscriptionExpiredReadOnly = 2,
  SubscriptionExpired = 3
};
enum DatacenterStatus : int32_t { DatacenterActive = 0, DatacenterInactive = 1, DatacenterOther = 2 };

struct TariffInfo {
  int32_t Id = -1;
  Common::String Name;
  Common::String Description;
  // The reply counts in units of 2^30 bytes, so a quota of 5 is stored as 5368709120.
  uint64_t Quota = 0;  // bytes
  TariffType Type = TariffUnknown;
};

// The invalid UTC time: the default of every date below.
Common::DateTime__V2::DateTime InvalidTime();

struct TariffSubscription : TariffInfo {
  bool IsTrial = false;
  Common::DateTime__V2::DateTime Expire = InvalidTime();
  Common::DateTime__V2::DateTime ExpirationFullAccess = InvalidTime();
  Common::DateTime__V2::DateTime ExpirationReadOnly = InvalidTime();
  // The member hides the enum of the same name inside this struct, so the type has to be written
  // with its namespace.
  AccountControl::RecurringBillingStatus RecurringBillingStatus = BillingOther;
  AccountControl::SubscriptionStatus SubscriptionStatus = SubscriptionExpired;
};

struct AccountInfo {
  TariffSubscription Subscription;
  // Zero is a valid count, so -1 marks a reply that gave none.
  int64_t DaysUntilDestruct = -1;
  int32_t PollingInterval = -1;
  bool UserInteractionRequired = false;
  bool CloudPromote = false;
};

struct DatacenterInfo {
  Common::String Name;
  Common::String Url;
  int32_t Distance = 0;
  DatacenterStatus Status = DatacenterOther;
  uint64_t Id = 0;
  Common::String CountryName;
  Common::String Country;
};

struct RegistrationServerInfo {
  Common::String Host;
  int32_t Port = 443;
  Common::String ClientId;  // the encrypted user id, "!" turned into carriage returns
  Common::String WebRestoreHost;
};

uint64_t ParseCreateAccountReply(const Ostro::Rpc::MethodCallReply& reply);
// status: success when the reply's status passed, else the error CheckReplyStatus threw.
AccountInfo ParseAccountInfoReply(const Ostro::Rpc::MethodCallReply& reply, const Common::Error& status);
// Bad entries are skipped; the others keep their order.
std::vector<DatacenterInfo> ParseGetDatacentersReply(const Ostro::Rpc::MethodCallReply& reply);
Common::String ParseGetLoginLinkReply(const Ostro::Rpc::MethodCallReply& reply);
RegistrationServerInfo ParseGetRedirectReply(const Ostro::Rpc::MethodCallReply& reply, const Common::Error& status);

// The English display name of a territory code; else fallback, else the code.
Common::String GetLocalizedCountryName(const Common::String& code, const Common::String& fallback);

}  // namespace AccountControl
