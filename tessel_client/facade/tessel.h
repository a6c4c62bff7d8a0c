#pragma once
// The process-wide agent client: one per process, made on first use, and its operations with
// failures as Common::Error; and the set-up of the agent library's own log channel.

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "tessel_client/facade/jex_wrappers.h"

namespace Ostro {

// Code 722, the text of GetJexErrorText, and the numbers "ErrorCode" and "HttpCode".
constexpr unsigned int kErrorWithCodesCode = 722;
Common::Error ErrorWithCodes(Common::LineTag tag, const Common::String& text, uint32_t code, uint32_t http_code);

namespace Tessel {

enum class HttpMethod { GET = 0, POST, PUT, DELETE, PATCH };
const char* HttpMethodName(HttpMethod method);

// Throws Jex::Error when the client cannot be made; the next call tries again.
std::shared_ptr<Jex::Client> GetClient();
// These three throw Common::Error (ErrorWithCodes) for every library failure.
bool IsRegistered();
std::string GetGlobalAuthToken(const std::string& scope);
std::string GetRegistrationServerAddress();

void SetupTesselLogging(const std::string& program);

// The time limit of every later agent transfer whose request sets none; 0 or less: none.
void SetRequestTimeout(std::int64_t milliseconds);
// Ends what the shared client, or the one being made, has in flight: running transfers stop
// and retry pauses end, and the calls waiting on them fail with code 12 (aborted). Safe from
// any thread; never waits for the client or a transfer.
void AbortRequests();

// "Error: " message "(code: " code ", HTTP code: " status ")".
std::string GetJexErrorText(const Jex::Error& error);
Common::Error JexErrorToCommonError(const Common::LineTag& tag, const Jex::Error& error);

}  // namespace Tessel
}  // namespace Ostro
