/*
 * Converts between unsigned numbers and UTF-16 text without allocating. The writers share one
 * digit loop and differ in width: 3, 10 and 20 digits hold the largest 8-, 32- and 64-bit values.
 * The reader makes one pass with a few state flags, after a look at the end of the text in base
 * 10.
 */
#include "core/common/number_text.h"

namespace {

// Ten to the power of the index; the last, 10^19, is the largest that fits in 64 bits.
constexpr unsigned long long kPowers[20] = {1ull,
                                            10ull,
                                            100ull,
                                            1000ull,
                                            10000ull,
                                            100000ull,
                                            1000000ull,
                                            10000000ull,
                                            100000000ull,
                                            1000000000ull,
                                            10000000000ull,
                                            100000000000ull,
                                            1000000000000ull,
                                            10000000000000ull,
                                            100000000000000ull,
                                            1000000000000000ull,
                                            10000000000000000ull,
                                            100000000000000000ull,
                                            1000000000000000000ull,
                                            10000000000000000000ull};

// Goes from the highest position down, so no reversal is needed. The buffer needs width units,
// plus one for the NUL with flag 4.
void WriteDigits(unsigned short* buffer, unsigned long long value, int width, unsigned char flags) {
  if (flags & 2) {
    for (int i = 0; i < width; ++i) buffer[i] = ' ';
  }
  unsigned short* out = buffer;
  bool leading = true;
  for (int position = width - 1; position >= 0; --position) {
    const auto digit = static_cast<unsigned short>((value / kPowers[position]) % 10);
    // The last position is exempt, so zero still gives one digit.
    if (leading && digit == 0 && position > 0) {
      if (flags & 1) *out++ = ' ';
      continue;
    }
    leading = false;
    *out++ = static_cast<unsigned short>('0' + digit);
  }
  // The NUL follows the last digit, not the full width: 1200 in width 10 with flags 6 gives
  // "1200", the NUL and five blanks.
  if (flags & 4) *out = 0;
}

// Letters count on from 10 up to 35 in either case; the caller checks the value against its base.
int DigitValue(unsigned short c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

}  // namespace

void NumberToText(unsigned short* buffer, unsigned char value, unsigned char flags) {
  WriteDigits(buffer, value, 3, flags);
}

void NumberToText(unsigned short* buffer, unsigned int value, unsigned char flags) {
  WriteDigits(buffer, value, 10, flags);
}

void NumberToText(unsigned short* buffer, unsigned long long value, unsigned char flags) {
  WriteDigits(buffer, value, 20, flags);
}

bool TextToNumber(unsigned long long& result, const unsigned short* text, unsigned char base) {
  // An empty text leaves result untouched: callers preset it to tell "no number" apart.
  if (text == nullptr) return false;
  const bool tolerant = base == 10;
  unsigned int radix = base;
  if (tolerant) {
    if (text[0] == 0) return false;
    // A trailing "h" (never the first character) makes the text hexadecimal.
    int last = 0;
    while (text[last] != 0) ++last;
    // Steps back from the NUL to the last character, then over trailing blanks.
    --last;
    while (last > 0 && text[last] == ' ') --last;
    // The radix must be known before the first digit: in "1Fh" the F would otherwise be refused.
    if (last > 0 && (text[last] == 'h' || text[last] == 'H')) radix = 16;
  }
  const unsigned short* p = text;
  while (*p == ' ') ++p;
  // From here on result is overwritten, so a text of blanks fails with 0.
  result = 0;
  bool ended = false;   // a blank after the number: only blanks may follow
  bool suffix = false;  // the "h" suffix was read
  bool prefix = false;  // the "0x" prefix was read
  int digits = 0;       // digits accepted (after the prefix, once it is read)
  for (;; ++p) {
    const unsigned short c = *p;
    if (c == 0) return digits > 0;
    if (c == ' ') {
      ended = true;
      continue;
    }
    if (ended || suffix || c < '0') return false;
    // Only zeros may precede the x. Restarting the digit count makes a bare "0x" fail.
    if (tolerant && (c == 'x' || c == 'X') && !prefix && digits > 0 && result == 0) {
      prefix = true;
      radix = 16;
      digits = 0;
      continue;
    }
    // Not after a prefix: in "0x1Fh" the h goes on as a digit and is refused, leaving 31.
    if (tolerant && (c == 'h' || c == 'H') && !prefix) {
      suffix = true;
      continue;
    }
    const int digit = DigitValue(c);
    if (digit < 0 || static_cast<unsigned int>(digit) >= radix) return false;
    unsigned long long next;
    // Works in next, so that result keeps the last value that fitted: 18446744073709551616 fails
    // at its final 6 and leaves 1844674407370955161.
    if (__builtin_mul_overflow(result, static_cast<unsigned long long>(radix), &next) ||
        __builtin_add_overflow(next, static_cast<unsigned long long>(digit), &next)) {
      return false;
    }
    result = next;
    ++digits;
  }
}
