// Whether this machine is registered with the local agent, and what the cloud platform tells
// about that registration. Reached through the agent alone; no sign-in needed.
#include <exception>

#include "core/common/cancel.h"
#include "core/common/error_text.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/tool/agent_call_bound.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "platform/kap/platform_calls.h"
#include "repl_ui/basic.h"
#include "tessel_client/facade/tessel.h"

namespace {

// In milliseconds, so 30 seconds. It goes to the HTTP transport for the platform's look-ups and is
// separate from the bound on the agent's calls.
constexpr unsigned kPlatformTimeoutMs = 30000;
constexpr std::uint32_t kDefaultBoundMs = 30000;

std::string Utf8(const Common::String& text) { return Common::ToStdString(text); }

// Ctrl+C between the cloud platform's look-ups: the ones not yet asked are left out.
RegistrationStatus Cancelled(RegistrationStatus& status, const NuvAgentCallBound& bound) {
  status.errorText = Common::ToString(bound.Reason());
  NUV_EVENT(Information, "Registration status check cancelled");
  return status;
}

}  // namespace

// Gathering and printing are separate steps: the check returns a plain result, and the display
// works from that result alone.
void NuvOperations::CommandRegistrationStatus() {
  NUV_EVENT(Information, "REPL: Registration status check requested");
  ReplUi::Basic::Info("Checking Tessel registration status...");
  ReplUi::Basic::Blank();
  const RegistrationStatus status = CheckRegistrationStatus();
  DisplayRegistrationStatus(status);
  // The verdict stands on the agent's answer; what Ctrl+C left out of the platform's look-ups
  // is said after it. Unregistered, the display has shown the cancel as its error already.
  if (status.registered && Common::Cancel::Requested()) ReplUi::Basic::Warning(Common::Cancel::kCancelledText);
}

// Fills the status step by step, so an early return hands back what is known by then. The agent's
// part is required: a failure in the server, token or tenant step ends the check. The platform's
// two look-ups are optional: a Common::Error from either is logged and its field stays empty.
RegistrationStatus NuvOperations::CheckRegistrationStatus() {
  RegistrationStatus status;
  // The agent's calls end within the session's time-out, or at Ctrl+C; what they failed with
  // then is told as the time-out or the cancel it was.
  const NuvAgentCallBound bound(session_ != nullptr ? session_->GetReadWriteTimeoutMs() : kDefaultBoundMs);
  // An empty reason means the call failed on its own account, and its own text stands. The bound
  // is captured by reference because the reason has to be read at the moment of failure, not here.
  const auto ended = [&bound](const Common::String& text) {
    const std::string reason = bound.Reason();
    return reason.empty() ? text : Common::ToString(reason);
  };
  // Only a cancel skips the remaining look-ups; a bound that ended in any other way does not.
  const auto cancelled = [&bound] { return bound.Ended() == NuvAgentCallBound::Outcome::Cancelled; };
  try {
    NUV_DETAIL(Information, "Getting Tessel client from session...");
    // A throw from here or from IsRegistered is shown as "not registered", because the flag is
    // still false when the catch blocks run.
    const std::shared_ptr<Jex::Client> client = session_->GetTesselClient();
    NUV_DETAIL(Information, "Checking registration status...");
    status.registered = Ostro::Tessel::IsRegistered();
    // A plain "no" from the agent is an answer, not a failure: it is logged as information, and
    // the token is not requested.
    if (!status.registered) {
      status.errorText = Common::ToString("Device is not registered with Tessel");
      NUV_EVENT(Information, "Registration check: Device not registered");
      return status;
    }
    // From here on registered stays true whatever fails later; a later failure only adds an error
    // text and leaves fields empty.
    NUV_EVENT(Information, "Registration check: Device is registered");

    NUV_DETAIL(Information, "Getting registration server address...");
    const std::string server = Ostro::Tessel::GetRegistrationServerAddress();
    status.registrationServer = Common::ToString(server);
    NUV_DETAIL(Information, "Registration server: " << server);

    NUV_DETAIL(Information, "Retrieving GlobalAuthToken...");
    const std::string token = Ostro::Tessel::GetGlobalAuthToken("");
    // The token is a bearer secret: only its length is ever shown.
    NUV_DETAIL(Information, "GlobalAuthToken retrieved (length: " << token.size() << ")");

    NUV_DETAIL(Information, "Extracting tenant ID from token...");
    std::string tenant;
    const Common::Error parsed = Ostro::Platform::ExtractTenantIdFromToken(token, tenant);
    // The parser reports failure through its return value, so the catch blocks would not see it.
    // Returning here keeps the platform from being asked about an empty tenant.
    if (!parsed.IsSuccess()) {
      status.errorText = Common::ToString("Failed to extract tenant ID from token");
      NUV_EVENT(Information, "Token parsing failed: " << Common::FormatErrorMessage(parsed));
      return status;
    }
    status.tenantId = Common::ToString(tenant);
    NUV_DETAIL(Information, "Tenant ID: " << tenant);

    NUV_DETAIL(Information, "Creating authenticated HTTP transport...");
    // One transport serves both look-ups. It is made outside their own try blocks, so a failure to
    // create it ends the check in the outer catch.
    const Ostro::Http::Transport::UniquePtr transport = Ostro::Platform::CreateTransport(kPlatformTimeoutMs);

    if (cancelled()) return Cancelled(status, bound);
    NUV_DETAIL(Information, "Fetching family dashboard URI...");
    // Caught separately so that a missing dashboard does not cost the offerings.
    try {
      status.familyDashboard = Ostro::Platform::KAP::GetFamilyDashboardUri(transport, server);
      NUV_DETAIL(Information, "Dashboard URI: " << status.familyDashboard);
    } catch (const Common::Error& error) {
      NUV_DETAIL(Information, "Failed to get dashboard URI: " << error);
    }

    if (cancelled()) return Cancelled(status, bound);
    NUV_DETAIL(Information, "Fetching offering items for tenant...");
    try {
      const std::set<std::string> items = Ostro::Platform::KAP::GetOfferingItemList(transport, tenant);
      // The set hands the items over in ascending byte order, which gives the order the status
      // promises: "Zeta" comes before "archive", as "Z" is 0x5A and "a" is 0x61.
      for (const std::string& item : items) status.offerings.push_back(Common::ToString(item));
      NUV_DETAIL(Information, "Offering items retrieved: " << items.size());
    } catch (const Common::Error& error) {
      NUV_DETAIL(Information, "Failed to get offering items: " << error);
    }
    // Asked once more after the last look-up: a Ctrl+C that made it fail was caught just above as
    // an ordinary error and would otherwise pass for a completed check.
    if (cancelled()) return Cancelled(status, bound);
    NUV_EVENT(Information, "Registration status check completed successfully");
  } catch (const Common::Error& error) {
    // The result tells the time-out or cancel where there was one; the log line keeps the error as
    // it was thrown.
    status.errorText = ended(error.Text());
    NUV_EVENT(Error, "Registration status check failed: " << error);
  } catch (const std::exception& error) {
    status.errorText = ended(Common::ToString(error.what()));
    NUV_EVENT(Error, "Registration status check failed: " << error.what());
  } catch (...) {
    status.errorText = Common::ToString("Unknown error during registration status check");
    NUV_EVENT(Error, "Registration status check failed: unknown error");
  }
  return status;
}

// The error text is printed only for an unregistered machine. For a registered one, an empty field
// simply loses its line, and the closing "OK" speaks of the registration, not of the look-ups.
void NuvOperations::DisplayRegistrationStatus(const RegistrationStatus& status) {
  using namespace ReplUi::Basic;
  if (!status.registered) {
    // The headline goes to the error stream, the details below it to standard output.
    Error("Device is NOT registered with Tessel");
    if (!status.errorText.empty()) PrintKeyValue("  Error", Utf8(status.errorText));
    Blank();
    Info("This device is not connected to an enterprise/on-premise deployment.");
    Info("For cloud-only testing, use the 'login' command instead.");
    return;
  }
  Success("Device is registered with Tessel");
  Blank();
  if (!status.registrationServer.empty()) PrintKeyValue("Registration Server", Utf8(status.registrationServer));
  if (!status.tenantId.empty()) PrintKeyValue("Tenant ID", Utf8(status.tenantId));
  if (!status.familyDashboard.empty()) PrintKeyValue("Family Dashboard", Utf8(status.familyDashboard));
  if (!status.offerings.empty()) {
    Blank();
    Info("Available Offerings (OSTRO_BUSINESS):");
    for (const Common::String& offering : status.offerings) Info("  - " + Utf8(offering));
  }
  Blank();
  Success("Registration status: OK");
  Info("You can now use 'checkzmq' to test ZMQ Gateway connectivity.");
}
