// The start-up check of a gzip chunk file reads whatever the disk holds: any tail must give a
// verdict inside the tail, and a kept end must leave only whole members behind the valid one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "logging/gz_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 262144) return 0;
  const Logging::TailVerdict verdict = Logging::VerifyTail(1000, data, size);
  if (verdict.keepEnd < 1000 || verdict.keepEnd > 1000 + static_cast<std::int64_t>(size)) std::abort();
  if (verdict.found && (verdict.validOffset < 1000 || verdict.validOffset >= verdict.keepEnd)) std::abort();
  if (verdict.restored.size() > 131072 * (size / 10 + 1)) std::abort();
  return 0;
}
