#pragma once

#include <json/json.h>

#include <set>
#include <string>

#include "core/common/error.h"
#include "http/client/transport.h"

// The diagnostic tool's look at the machine's registration from the cloud's side, with the
// agent's access token: the account's backup application and the tenant's offering items.
namespace Ostro::Platform {

constexpr unsigned int kTokenUnreadable = 0x2D90001;
constexpr unsigned int kRoleMissing = 0x2D90002;
constexpr unsigned int kBadReply = 0x2D90003;
constexpr unsigned int kItemsMissing = 0x2D90004;

// A transport to address whose every request carries "Authorization: Bearer token"; the token
// is fixed for the transport's life. timeout in milliseconds.
Http::Transport::UniquePtr CreateTransportFor(const std::string& address, const std::string& token, unsigned timeout);

// The transport to the registration server the agent is registered with, carrying the agent's
// global token (read once). The agent facade's failures pass through as they are.
Http::Transport::UniquePtr CreateTransport(unsigned timeout);

// The reply body as JSON; throws 0x2D90003 when it is not.
Json::Value TransportResponseAsJson(const Http::TransportResult& result);

// The "tuid" of the first scope entry whose role is "tenant_viewer"; the token is read, not
// verified. 0x2D90001 for an unreadable token, 0x2D90002 without such an entry; never throws.
[[nodiscard]] Common::Error ExtractTenantIdFromToken(const std::string& token, std::string& tenantId);

namespace KAP {

// The registration server address with its path replaced by the API base of the account's
// backup application. Throws Common::Error.
Common::String GetFamilyDashboardUri(const Http::Transport::UniquePtr& transport,
                                     const std::string& registrationServerAddress);
// The names of the tenant's offering items. Throws Common::Error.
std::set<std::string> GetOfferingItemList(const Http::Transport::UniquePtr& transport, const std::string& tenantId);

}  // namespace KAP

}  // namespace Ostro::Platform
