/*
 * Parses a signed decimal by gathering digits in an unsigned value, checked against a bound that
 * depends on the sign.
 */
#include "sentrel/internal/limit/limit.h"

#include <limits>

namespace sentrel::limit {

Result<std::int64_t> Parse(std::string_view text, std::int64_t dflt) {
  if (text.empty()) return dflt;
  std::string_view d = text;
  const bool neg = d[0] == '-';
  if (d[0] == '+' || d[0] == '-') d.remove_prefix(1);
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf("parsing \"{}\": invalid syntax", text);
  }
  const std::uint64_t max = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (char c : d) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Checked before multiplying, so v never passes max: after 922337203685477580 a positive
    // number may still take 7, but not 8.
    if (v > (max - digit) / 10) return Errorf("parsing \"{}\": value out of range", text);
    v = v * 10 + digit;
  }
  // 2^63 has no positive int64 counterpart to negate, so it is mapped directly.
  if (neg)
    return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace sentrel::limit
