#pragma once

// Fixed-width decimal text into a caller's UTF-16 buffer (width 3, 10 or 20 units plus one).
// Flags: 1 right-aligns the number in the full width with blanks, 2 first fills the whole width
// with blanks, 4 writes a NUL after the last digit.
void NumberToText(unsigned short* buffer, unsigned char value, unsigned char flags);
void NumberToText(unsigned short* buffer, unsigned int value, unsigned char flags);
void NumberToText(unsigned short* buffer, unsigned long long value, unsigned char flags);

// Reads an unsigned number from a NUL-terminated UTF-16 text. Base 10 is the tolerant mode:
// blanks around the number, a "0x" prefix or an "h" suffix for hexadecimal. Fails on an empty
// text, any other character, a blank inside the number or 64-bit overflow; result then holds
// the value read so far.
bool TextToNumber(unsigned long long& result, const unsigned short* text, unsigned char base);
