/*
 * Reads numbers from text in two ways. TextToNumber goes through the characters itself, takes no
 * sign, refuses overflow and looks for hexadecimal marks only when called with base 10, while
 * StrTol leaves the digits to strtoll. Both write to out even when they return false, so the
 * result must be checked before the value is used.
 */
#include "logging/text_number.h"

#include <cstdlib>
#include <cstring>

bool TextToNumber(unsigned long long& out, const char* text, unsigned char base) {
  out = 0;
  if (text == nullptr) return false;
  const std::size_t size = std::strlen(text);
  const bool tolerant = base == 10;
  std::size_t last = size;
  while (last > 0 && text[last - 1] == ' ') --last;
  if (last == 0) return false;
  // The suffix is looked for first, since the base must be known at the first digit: "10h" gives
  // 16, not 10.
  if (tolerant && (text[last - 1] == 'h' || text[last - 1] == 'H')) base = 16;
  std::size_t at = 0;
  while (at < size && text[at] == ' ') ++at;
  bool digits = false;
  bool sawX = false;
  bool ended = false;
  for (; at < size; ++at) {
    const char c = text[at];
    if (c == ' ') {
      ended = true;
      continue;
    }
    if (ended) return false;
    if (tolerant && (c == 'x' || c == 'X') && !sawX && out == 0 && at > 0 && text[at - 1] == '0') {
      sawX = true;
      base = 16;
      digits = false;  // the zeros before the 'x' do not count
      continue;
    }
    if (tolerant && (c == 'h' || c == 'H') && !sawX && at + 1 == last) {
      ended = true;
      continue;
    }
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    if (digit >= base) return false;
    // Tested before multiplying, as the product would wrap. In base 10, 1844674407370955161 may be
    // followed by a 5, which gives the largest value, but not by a 6.
    if (out > (~0ull - digit) / base) return false;
    out = out * base + digit;
    digits = true;
  }
  return digits;
}

namespace Logging {

bool StrTol(const char* text, std::int64_t& out) {
  out = 0;
  if (text == nullptr) return false;
  const std::size_t length = std::strlen(text);
  char* end = nullptr;
  if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    out = std::strtoll(text + 2, &end, 16);
    return *end == '\0';
  }
  if (length > 0 && (text[length - 1] == 'h' || text[length - 1] == 'H')) {
    out = std::strtoll(text, &end, 16);
    return end == text + length - 1;
  }
  out = std::strtoll(text, &end, 10);
  return *end == '\0';
}

}  // namespace Logging
