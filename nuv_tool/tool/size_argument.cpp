/*
 * Turns a typed size into a byte count. The text is upper-cased, a unit suffix is split off as a
 * multiplier, strtod reads the rest, and the product is range-checked before it is truncated. Each
 * refusal writes its reason to failure; on success failure is left untouched.
 */
#include "nuv_tool/tool/size_argument.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string tail(suffix);
  // The length test comes first, as the subtraction would wrap round for a text shorter than the
  // suffix.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

namespace NuvCommands {

std::optional<std::uint64_t> ParseSizeArgument(const std::string& argument, std::string& failure) {
  std::string text = argument;
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  double unit = 1;
  std::string number = text;
  if (text.size() >= 2 && (EndsWith(text, "MB") || EndsWith(text, "GB") || EndsWith(text, "KB"))) {
    // "1.5gb" arrives here as "1.5GB" and leaves 1.5 * 1073741824 = 1610612736 bytes.
    unit = EndsWith(text, "MB") ? 1048576.0 : EndsWith(text, "GB") ? 1073741824.0 : 1024.0;
    number = text.substr(0, text.size() - 2);
  } else if (!text.empty() && (text.back() == 'G' || text.back() == 'K' || text.back() == 'M')) {
    unit = text.back() == 'G' ? 1073741824.0 : text.back() == 'K' ? 1024.0 : 1048576.0;
    number = text.substr(0, text.size() - 1);
  }
  const char* begin = number.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin) {
    failure = "no number";
    return std::nullopt;
  }
  // strtod also reports ERANGE for values too small to represent, so infinity is required as well.
  if (errno == ERANGE && std::isinf(value)) {
    failure = "out of range";
    return std::nullopt;
  }
  // strtod takes "-5", "inf" and "nan" too; none of them is a size, and a product past 64 bits
  // would not survive the conversion to a byte count.
  const double bytes = value * unit;
  // The bound is 2^64, which a double holds exactly; 2^64 - 1 would round up to it.
  if (std::isnan(bytes) || std::isinf(bytes) || bytes < 0 || bytes >= 18446744073709551616.0) {
    failure = "not a size";
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace NuvCommands
