// Base64 of the standard alphabet, read as the archive library writes it into its messages.
#pragma once

#include <cstddef>

namespace Base64 {

// Six-bit value of every byte, -1 for bytes outside the alphabet.
const signed char* StandardTable();

// Decodes [begin, end) into out, which needs three bytes for every four characters plus two.
// Tab, line feed, carriage return and space are skipped. "=" ends the data: a pending group of
// three characters gives two bytes, one of two gives one byte and needs a second "="; after
// the end only skipped characters may follow. Without "=" the input must end on a full group.
// Strict: any other character fails; lenient: other characters are skipped. Returns the end of
// the bytes written, or null on failure.
unsigned char* _Decode(unsigned char* out, const char* begin, const char* end, const signed char* table, bool strict);

}  // namespace Base64
