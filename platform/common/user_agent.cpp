/*
 * Composes the user agent text from the message file's product name and locale and a fixed
 * version, and keeps it for the life of the process.
 */
#include "core/common/format_message.h"
#include "core/common/message_table.h"
#include "platform/common/product_paths.h"

namespace Ostro {

namespace {

const Common::String USER_AGENT_NAME_FORMAT = Common::ToString("{0} {1}/{2} ({3};{4})");
const Common::String MACOS_VERSION_FORMAT = Common::ToString("{0}_{1}_{2}");
constexpr int kVersion[3] = {30, 2, 42902};

std::string MakeUserAgent() {
  Dader::FormatMessage version(MACOS_VERSION_FORMAT.c_str());
  version << kVersion[0] << kVersion[1] << kVersion[2];
  Dader::FormatMessage agent(USER_AGENT_NAME_FORMAT.c_str());
  // Values fill the placeholders in order, so the empty strings must stay to hold {1} and {4}.
  agent << GetTextFromMessageFile(TEXT_PRODUCT_NAME_FOR_USER_AGENT) << Common::String() << version.Text()
        << Common::ToString(GetNarrowTextFromMessageFile(TEXT_SYSTEM_LOCALE)) << Common::String();
  return Common::ToStdString(agent.Text());
}

}  // namespace

std::string GetUserAgentName() {
  // Initialised on the first call, even when several threads arrive together.
  static const std::string userAgent = MakeUserAgent();
  return userAgent;
}

}  // namespace Ostro
