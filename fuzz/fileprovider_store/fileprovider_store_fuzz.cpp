// A domain record or a fault file as another process of the user may have left it in the
// store. A record that reads names a plain identifier; faults name only known calls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standin/fileprovider/domains/domains.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto d = FileProvider::ParseDomainRecord(text); d && !FileProvider::IsPlainIdentifier(d->Identifier())) abort();
  const auto f = FileProvider::ParseFaults(text);
  for (const auto* calls : {&f.fail, &f.never_complete})
    for (const auto& c : *calls)
      if (c != "*" && c != "add" && c != "remove" && c != "list" && c != "visible-url" && c != "evict" && c != "signal")
        abort();
  if (f.platform_version && (f.platform_version->major < 0 || f.platform_version->major > 9999)) abort();
  return 0;
}
