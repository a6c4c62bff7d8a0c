#pragma once

// The number syntax of property values and configuration texts: decimal, or hexadecimal with a
// "0x" prefix (after leading zeros) or an "h" suffix, blanks allowed around the number.

#include <cstdint>

bool TextToNumber(unsigned long long& out, const char* text, unsigned char base);

namespace Logging {

// The number syntax of property values: hexadecimal after a leading "0x" or "0X", else
// hexadecimal with a final 'h' or 'H', else decimal; leading white space and a sign are
// accepted, nothing may follow the digits (but that suffix), and an empty text reads as 0.
// Out of range saturates at the 64-bit limits. False when the text is no number.
bool StrTol(const char* text, std::int64_t& out);

}  // namespace Logging
