#pragma once
// The error record of the flat interface and the barrier that turns exceptions into records.

#include <cstdint>
#include <functional>
#include <string>

extern "C" {

typedef struct jex_error_t {
  uint32_t code;
  uint32_t http_status;
  char* message;  // each text: heap, NUL-terminated, or null
  char* domain;
  char* code_string;
  char* details;
} jex_error_t;

// Releases the record and its texts: 1, or 0 for null.
int jex_error_free(jex_error_t* error);

}  // extern "C"

namespace tessel {

// The code's standard text as message, in a fresh 64-byte buffer.
jex_error_t* MakeSimpleError(uint32_t code);
jex_error_t* MakeError(uint32_t code, const char* text);
char* NewCString(const std::string& text);
// Hands a text result to a caller's buffer: `needed` always gets the length plus one; a
// smaller buffer throws code 11, a null one code 1.
void CopyStringToBuffer(const std::string& text, char* buffer, uint64_t size, uint64_t* needed);

// Runs the operation: null when it returns, else a new record made from what it threw (a
// library exception keeps its code, bad_alloc gives 2, invalid_argument 6, any other standard
// exception 7). Anything that is not a standard exception passes through.
[[nodiscard]] jex_error_t* HandleErrors(const std::function<void()>& operation);
// HandleErrors for the flat boundary: what is not a standard exception becomes code 7, and a
// record that cannot be made for want of memory becomes a spare code-2 record made at start.
[[nodiscard]] jex_error_t* HandleAllErrors(const std::function<void()>& operation) noexcept;

}  // namespace tessel
