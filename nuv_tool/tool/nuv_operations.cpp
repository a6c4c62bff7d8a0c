/*
 * Carries out sign-in and data center listing for the interactive commands, and removes the run's
 * certificate files at the end. A sign-in leaves the account handler and its information in the
 * session. The listing takes that handler back out, has the reply filtered and marked, and stores
 * the result in the session again. The session is held by pointer and not owned, so it has to
 * outlive this object. The session check comes before the sign-in check, because the second one
 * dereferences the session.
 */
#include "nuv_tool/tool/nuv_operations.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <sstream>

#include "core/common/cancel.h"
#include "core/common/error_text.h"
#include "core/common/line_tag.h"
#include "core/common/uri/uri.h"
#include "nuv_tool/log/nuv_line.h"
#include "repl_ui/basic.h"

namespace {

constexpr unsigned kNotAuthenticated = 1;
// Also carried by a cancelled listing, so the code alone does not tell a cancel from a missing
// session; the text does.
constexpr unsigned kNoSession = 140;
// "HBX2026P", the product's own code, as its 64-bit value.
constexpr std::uint64_t kProductCode = 0x4842583230323650ull;
constexpr const char* kDefaultDeviceId = "NUV_DEVICE_001";

std::string Utf8(const Common::String& text) { return Common::ToStdString(text); }

// Lower-case digits without prefix or padding: 255 gives "ff", and the caller adds the "0x".
std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// The code as the 64-bit value of its eight bytes, first byte highest.
std::uint64_t ProductCodeValue(const std::array<std::uint8_t, 8>& code) {
  std::uint64_t value = 0;
  // Each step moves the earlier bytes up by eight bits: 0x48 and then 0x42 give 0x4842. After
  // eight steps the first byte fills the top eight bits.
  for (std::uint8_t byte : code) value = (value << 8) | byte;
  return value;
}

}  // namespace

NuvOperations::NuvOperations(NuvSession::Session& session, const NuvOptions& options)
    : options_(options), session_(&session) {
  // Eight zero bytes count as "not set". Only this object's copy of the options is changed, not
  // the caller's.
  if (ProductCodeValue(options_.productCode) == 0) {
    // The reverse of ProductCodeValue: i = 0 shifts by 56 and stores 0x48, i = 7 shifts by 0 and
    // stores 0x50.
    for (int i = 0; i < 8; ++i) options_.productCode[i] = static_cast<std::uint8_t>(kProductCode >> (56 - 8 * i));
  }
  NUV_EVENT(Information, "Operations initialized in REPL mode");
}

void NuvOperations::RequireSession(const char* method) const {
  if (session_ != nullptr) return;
  const std::string text = std::string(method) + " called without session (not in REPL mode)";
  throw Common::Error(COMMON_LINE_TAG, kNoSession, text.c_str());
}

// Call RequireSession first; the pointer is used here without a check.
void NuvOperations::RequireSignIn() const {
  if (session_->IsAuthenticated()) return;
  throw Common::Error(COMMON_LINE_TAG, kNotAuthenticated, "Not authenticated. Use 'login <username>' first.");
}

// Nothing is caught here, so a refused sign-in reaches the caller as the thrown error.
AuthResult NuvOperations::CommandLogin(const Common::String& userName, const Common::String& password) {
  RequireSession("CommandLogin");
  ReplUi::Basic::Info("Authenticating to Zentrik Cloud...");
  NUV_EVENT(Information, "REPL: Login command - username: " << userName);

  AccountControl::HandlerArguments arguments;
  arguments.Credentials.User = userName;
  arguments.Credentials.Password = password;
  // Only the low half of the code is sent: 0x4842583230323650 becomes 0x30323650.
  arguments.ProductId = static_cast<std::uint32_t>(ProductCodeValue(options_.productCode) & 0xFFFFFFFFu);
  arguments.DeviceId = options_.deviceName.empty() ? Common::ToString(kDefaultDeviceId) : options_.deviceName;
  if (!options_.serverUrl.empty()) arguments.ServiceUri = Common::Uri(options_.serverUrl);

  AuthResult result;
  NUV_DETAIL(Information, "Initiating XML-RPC authentication to " << arguments.ServiceUri.AsString());
  result.account = AccountControl::CreateHandler(arguments);
  NUV_DETAIL(Information, "Fetching account information via XML-RPC");
  result.accountInfo = result.account->GetInfo();
  result.success = true;
  // Reached only when both calls above succeeded, so a failed login does not replace the account
  // the session holds.
  session_->SetAccount(result.account, result.accountInfo);

  const std::string tariff = Utf8(result.accountInfo.Subscription.Name);
  ReplUi::Basic::Success("Authentication successful");
  ReplUi::Basic::PrintKeyValue("Active Tariff", tariff);
  NUV_EVENT(Information, "REPL: Login successful - tariff: " << tariff);
  return result;
}

// A Common::Error ends in the event log, so the caller sees the same empty list for a failed
// request as for an account without data centers.
std::vector<DataCenterInfo> NuvOperations::GetDataCenters(const AccountControl::Account::Ref& account) {
  std::vector<DataCenterInfo> result;
  NUV_DETAIL(Debug, "Calling GetAvailableDatacenters() - XML-RPC traffic logged to nuv_rpc.log");
  try {
    const std::vector<AccountControl::DatacenterInfo> reply = account->GetAvailableDatacenters();
    NUV_EVENT(Information, "Found " << reply.size() << " datacenter(s)");
    if (reply.empty()) return result;
    // The first entry of the unfiltered reply is the default. It is read before filtering, so the
    // mark does not move to another entry when the filter drops the first; front() needs the empty
    // check above.
    const std::uint64_t defaultId = reply.front().Id;
    NUV_DETAIL(Debug, "Default datacenter ID: 0x" << Hex(defaultId));
    const Common::String& filter = options_.dataCenter;
    for (const AccountControl::DatacenterInfo& entry : reply) {
      DataCenterInfo dc;
      dc.id = entry.Id;
      dc.name = entry.Name;
      dc.url = entry.Url;
      dc.location = entry.CountryName;
      dc.isDefault = entry.Id == defaultId;
      // An entry stays when its name or its URL contains the filter text; the location is not
      // compared. Skipped entries are still in the count logged above.
      if (!filter.empty() && dc.name.find(filter) == Common::String::npos &&
          dc.url.find(filter) == Common::String::npos) {
        continue;
      }
      NUV_DETAIL(Debug, "Datacenter: " << dc.name << " (" << dc.location << ") - " << dc.url);
      result.push_back(dc);
    }
  } catch (const Common::Error& error) {
    NUV_EVENT(Error, "Failed to get datacenters: " << error);
  }
  return result;
}

void NuvOperations::CommandListDataCenters() {
  RequireSession("CommandListDataCenters");
  RequireSignIn();
  ReplUi::Basic::Info("Querying datacenters...");
  NUV_EVENT(Information, "REPL: Listing datacenters");
  const std::vector<DataCenterInfo> list = GetDataCenters(session_->GetAccount());
  // A list cut short by Ctrl+C says nothing about the account.
  if (Common::Cancel::Requested()) {
    NUV_EVENT(Information, "REPL: Listing datacenters cancelled");
    // Thrown before SetDataCenters, so a list stored earlier stays in the session.
    throw Common::Error(COMMON_LINE_TAG, kNoSession, Common::Cancel::kCancelledText);
  }
  // A filter that matched nothing and a failed request end here too; the event log tells them
  // apart.
  if (list.empty()) {
    ReplUi::Basic::Warning("No datacenters found for this account");
    return;
  }
  session_->SetDataCenters(list);
  ReplUi::Basic::Table table({"ID", "Name", "Location", "URL", "Default"});
  for (const DataCenterInfo& dc : list) {
    // The ID is printed in decimal, while the detail log has the default one in hexadecimal: 255
    // here is 0xff there.
    table.AddRow({std::to_string(dc.id), Utf8(dc.name), Utf8(dc.location), Utf8(dc.url), dc.isDefault ? "Yes" : "No"});
  }
  table.Print();
  ReplUi::Basic::Success("Found " + std::to_string(list.size()) + " datacenter(s)");
  NUV_EVENT(Information, "REPL: Found " << list.size() << " datacenter(s)");
}

// The files have to go before the folder, since rmdir removes only an empty directory.
NuvOperations::~NuvOperations() {
  for (const Common::String& path : createdCertificates_) SecureDeleteCertificate(path);
  // Empty by now unless a file could not be removed; then the folder stays with it.
  if (!certificateFolder_.empty()) (void)::rmdir(certificateFolder_.c_str());
}
