/*
 * Turns exceptions into heap records that C callers can hold, and copies text results into their
 * buffers. HandleErrors picks the record by the type thrown, and HandleAllErrors wraps it for
 * callers that no exception may reach. Records and their texts come from new and new[], and
 * jex_error_free releases both.
 */
#include "tessel_client/jex_error.h"

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/log.h"

extern "C" int jex_error_free(jex_error_t* error) {
  if (!error) return 0;
  delete[] error->message;
  delete[] error->domain;
  delete[] error->code_string;
  delete[] error->details;
  delete error;
  return 1;
}

namespace tessel {

char* NewCString(const std::string& text) {
  char* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void CopyStringToBuffer(const std::string& text, char* buffer, uint64_t size, uint64_t* needed) {
  if (!needed) throw JexErrorException(kNullPointer, "");
  *needed = text.size() + 1;
  // The size is judged before the pointer, so a null buffer of size 0 learns the needed length
  // through code 11.
  if (size < *needed) throw JexErrorException(kBufferTooSmall, "");
  if (!buffer) throw JexErrorException(kNullPointer, "");
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

jex_error_t* MakeSimpleError(uint32_t code) {
  auto* e = new jex_error_t{code, 0, nullptr, nullptr, nullptr, nullptr};
  std::string text = GetText(code);
  e->message = new char[64];
  std::memset(e->message, 0, 64);
  // At most 63 bytes are copied into the zeroed buffer, so a longer text is cut and still ends in
  // a NUL.
  std::memcpy(e->message, text.data(), std::min<size_t>(text.size(), 63));
  return e;
}

jex_error_t* MakeError(uint32_t code, const char* text) {
  auto* e = new jex_error_t{code, 0, nullptr, nullptr, nullptr, nullptr};
  e->message = NewCString(text ? text : "");
  return e;
}

jex_error_t* HandleErrors(const std::function<void()>& operation) {
  try {
    operation();
    return nullptr;
  } catch (const JexErrorException& e) {
    LogJexError(e);
    return e.ToJexError().release();
  } catch (const std::bad_alloc& e) {
    LogBadAlloc(e);
    // This allocation can fail too; the new bad_alloc then leaves the function, as sibling
    // handlers do not catch it, and HandleAllErrors deals with it.
    return MakeSimpleError(kNoMemory);
  } catch (const std::invalid_argument& e) {
    LogInternalError(e);
    return MakeError(kInvalidArgument, e.what());
  } catch (const std::exception& e) {
    LogInternalError(e);
    return MakeError(kInternalError, e.what());
  }
}

namespace {
// Made while memory is plentiful, for the one failure that cannot make its own record.
std::atomic<jex_error_t*> spareNoMemory{MakeSimpleError(kNoMemory)};
}  // namespace

jex_error_t* HandleAllErrors(const std::function<void()>& operation) noexcept {
  try {
    return HandleErrors(operation);
  } catch (const std::bad_alloc&) {
    // The atomic exchange gives the spare to one caller only, so two threads cannot free the same
    // record.
    return spareNoMemory.exchange(nullptr);
  } catch (...) {
    try {
      Log(kLogError, "internal error has occurred: unknown exception");
      return MakeSimpleError(kInternalError);
    } catch (...) {
      return spareNoMemory.exchange(nullptr);
    }
  }
}

}  // namespace tessel
