// Both text conversions on arbitrary input, against their plain sequence-by-sequence forms:
// the block-wise fast paths (each of the vector paths for UTF-8) must give the same units,
// bytes and verdicts at every offset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/common/string.h"
#include "core/common/testing/utf8_reference.h"

using Common::Testing::ReferenceFromUtf8;
using Common::Testing::ReferenceToUtf8;

namespace {

void DecodeOnEveryPath(const std::uint8_t* data, std::size_t size, const Common::String& plain, bool plainOk) {
  using Common::Internal::TextPaths;
  std::vector<char> terminated(data, data + size);
  terminated.push_back('\0');
  for (const TextPaths paths : {TextPaths::Portable, TextPaths::Ssse3, TextPaths::Avx2}) {
    const TextPaths previous = Common::Internal::LimitTextPaths(paths);
    Common::String fast;
    if (Common::ConvertFromUtf8(fast, reinterpret_cast<const char*>(data), size) != plainOk || fast != plain) {
      std::abort();
    }
    if (Common::ConvertFromUtf8(fast, terminated.data(), static_cast<size_t>(-1)) != plainOk || fast != plain) {
      std::abort();
    }
    Common::Internal::LimitTextPaths(previous);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes as UTF-8, with and without a count, on each vector path.
  Common::String plain;
  const bool plainOk = ReferenceFromUtf8(plain, data, size);
  DecodeOnEveryPath(data, size, plain, plainOk);

  // The same bytes as UTF-16 units (at an odd start too), and the decoded text back.
  std::vector<unsigned short> units(size / 2 + 1, 0);
  std::memcpy(units.data(), data, size / 2 * 2);
  size_t n = 0;
  while (n < size / 2 && units[n] != 0) ++n;
  std::string bytes;
  Common::ConvertToUtf8(bytes, units.data(), size / 2);
  if (bytes != ReferenceToUtf8(units.data(), n)) std::abort();
  Common::ConvertToUtf8(bytes, units.data(), static_cast<size_t>(-1));
  if (bytes != ReferenceToUtf8(units.data(), n)) std::abort();
  if (n > 1) {
    Common::ConvertToUtf8(bytes, units.data() + 1, static_cast<size_t>(-1));
    if (bytes != ReferenceToUtf8(units.data() + 1, n - 1)) std::abort();
  }
  // (an overlong C0 80 decodes to a NUL unit, which ends the text on the way back)
  Common::ConvertToUtf8(bytes, plain.data(), plain.size());
  if (bytes != ReferenceToUtf8(plain.data(), plain.find(static_cast<unsigned short>(0)) == Common::String::npos
                                                 ? plain.size()
                                                 : plain.find(static_cast<unsigned short>(0)))) {
    std::abort();
  }
  return 0;
}
