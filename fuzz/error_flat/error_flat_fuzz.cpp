// Rebuilds errors from arbitrary bytes, as the thread pool and the storage client do with bytes
// that came from elsewhere. The rebuilt error must be readable in full, and writing it again
// must reach a fixed point after one step.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/error_text.h"

namespace {

std::string Flat(const Common::Error& error) {
  unsigned int size = 0;
  std::unique_ptr<char[]> bytes(error.Serialize(size));
  return std::string(bytes.get(), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const Common::Error error =
      Common::Error::Deserialize(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size));
  const Common::String text = Common::FormatErrorMessage(error);
  (void)text;
  Common::Error copy = error;
  copy.AddSuberror(Common::Success);  // copies a shared rebuilt head

  const std::string once = Flat(error);
  const Common::Error again = Common::Error::Deserialize(once.data(), static_cast<unsigned int>(once.size()));
  if (Flat(again) != once) std::abort();
  return 0;
}
