#pragma once

// The number syntax of property values and configuration texts: decimal, or hexadecimal with a
// "0x" prefix (after leading zeros) or an "h" suffix, blanks allowed around the number.

bool TextToNumber(unsigned long long& out, const char* text, unsigned char base);
