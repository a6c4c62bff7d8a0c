// The configuration file and the listen address it names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/internal/cfg/cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto c = sentrel::cfg::Parse(text);
  if (c) (void)sentrel::cfg::ValidateBindAddress(c->Listen.HTTP);
  (void)sentrel::cfg::ValidateBindAddress(text);
  return 0;
}
