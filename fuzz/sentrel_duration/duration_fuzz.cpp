// The long-poll time-out arrives as a duration text in the query; logged texts are escaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/internal/log/logfmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::chrono::nanoseconds d{};
  if (!sentrel::log::ParseDuration(text, d)) {
    // What we print we must read back as the same duration.
    std::chrono::nanoseconds back{};
    if (sentrel::log::ParseDuration(sentrel::log::DurationString(d), back) || back != d) std::abort();
  }
  std::string out;
  sentrel::log::AppendEscaped(out, text);
  return 0;
}
