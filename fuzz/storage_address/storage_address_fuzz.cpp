// The storage address a registration server reports, on any bytes: split into host and port
// as every storage client of the tool is made from it. Only the two refusals leave; a port
// that is let through fits a port number and the host never holds the separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "nuv_tool/storage/storage_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const NuvStorage::StorageEndpoint endpoint = NuvStorage::SplitStorageAddress(Common::ToString(text));
    if (endpoint.port > 65535 || endpoint.host.find(':') != std::string::npos) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
