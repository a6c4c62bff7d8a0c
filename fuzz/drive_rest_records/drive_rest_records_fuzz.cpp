// The agent's drive API replies on arbitrary input: the password request list and the error
// object of a failure, read and written back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mac_helper_tool/tool/drive_rest_api.h"
#include "mac_helper_tool/tool/drive_rest_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& request : ZentrikDriveRestClient::ParsePasswordRequestList(text)) {
      (void)request->asJsonString();
      (void)request->getArchiveName();
    }
  } catch (const ZentrikDriveRestClient::Error&) {
    // An unreadable reply: what the client throws for one.
  }
  ZentrikDriveRestClient::Error error;
  if (error.fromJson(text)) {
    ZentrikDriveRestClient::Error back;
    (void)back.fromJson(Common::ToStdString(error.asJsonString()));
  }
  return 0;
}
