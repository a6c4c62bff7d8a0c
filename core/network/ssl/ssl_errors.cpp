/*
 * Turns the entries of OpenSSL's per-thread error queue into a chain of Common::Error blocks.
 * MakeSslError pops the first entry and hands it to MakeOpenSslError, which drains the rest and
 * links one OneBlock result per entry. The metaclass names the getters that read the fields back,
 * so the order in which OneBlock lists its texts and the order of the enum must stay the same.
 */
#include "core/network/ssl/ssl_errors.h"

#include <openssl/err.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/common/message_table.h"
#include "core/network/ssl/error_fields.h"

using ErrorData = Common::Error::ErrorData;

namespace {

// Text field order of the block.
enum { kText, kLib, kFunc, kReason };

bool Is(const char* name, const char* expected) { return name != nullptr && std::strcmp(name, expected) == 0; }

unsigned long long GetNumber(const ErrorData* block, const char* name) {
  if (Is(name, "OpenSslErrorCode")) return Ostro::ErrorFields::Number(block);
  return _ErrorDefaultGetNumber(block, name);
}

const char* GetAString(const ErrorData* block, const char* name) {
  if (Is(name, "OpenSslErrorText")) return Ostro::ErrorFields::NarrowAt(block, kText);
  if (Is(name, "OpenSslErrorTextLib")) return Ostro::ErrorFields::NarrowAt(block, kLib);
  if (Is(name, "OpenSslErrorTextFunc")) return Ostro::ErrorFields::NarrowAt(block, kFunc);
  if (Is(name, "OpenSslErrorTextReason")) return Ostro::ErrorFields::NarrowAt(block, kReason);
  return _ErrorDefaultGetAString(block, name);
}

// These names must match the ones compared in GetNumber and GetAString letter for letter;
// "$module" has no branch here and is left to the default getters.
const char* GetFieldList(const ErrorData*) {
  return "OpenSslErrorText,OpenSslErrorCode,OpenSslErrorTextLib,OpenSslErrorTextFunc,"
         "OpenSslErrorTextReason,$module";
}

// A null text is passed on with length 0, because strlen may not be called on it.
Ostro::ErrorFields::Text Optional(const char* text) {
  return Ostro::ErrorFields::Narrow(text, text == nullptr ? 0 : std::strlen(text));
}

// OpenSSL 3 no longer records functions in its queue; the field stays absent, as it does
// whenever the library has no text for it.
const char* FunctionText(unsigned long) { return nullptr; }

// ERR_error_string_n cuts the line to the buffer and always terminates it, so a long entry is
// shortened, not refused.
Common::Error OneBlock(const Common::LineTag& tag, unsigned int code, const unsigned short* text, unsigned long entry) {
  char line[256];
  ERR_error_string_n(entry, line, sizeof line);
  return Ostro::ErrorFields::Make(tag, code, &_ErrorMetaclass_OpenSslError, text, entry,
                                  {Optional(line), Optional(ERR_lib_error_string(entry)), Optional(FunctionText(entry)),
                                   Optional(ERR_reason_error_string(entry))});
}

}  // namespace

const ErrorMetaclass _ErrorMetaclass_OpenSslError = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy, _ErrorDefaultGetText_WString, GetNumber, GetAString,
    _ErrorDefaultGetWString, GetFieldList};

namespace Ostro {

Common::Error MakeOpenSslError(const Common::LineTag& tag, unsigned int code, const unsigned short* text,
                               unsigned long opensslError) {
  if (code == 0) {
    ERR_clear_error();
    return Common::Error();
  }
  // Built from the newest entry back to the oldest, so no recursion depth follows the queue.
  std::vector<unsigned long> entries{opensslError};
  // ERR_get_error removes the oldest entry. With A passed in and B, C queued, entries is A, B, C;
  // the loop below makes C first, then B caused by C, then A caused by B, and returns A.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) entries.push_back(e);
  Common::Error chain;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    Common::Error block = OneBlock(tag, code, text, *it);
    if (!chain.IsSuccess()) block.AddSuberror(chain);
    chain = block;
  }
  return chain;
}

}  // namespace Ostro

namespace Ostro::Ssl {

Common::Error MakeSslError(const Common::LineTag& tag) {
  // This pop takes the entry off the queue, so it has to be passed on as the head of the chain.
  const unsigned long first = ERR_get_error();
  if (first == 0) return Common::Error();
  return MakeOpenSslError(tag, kOpenSslLibraryError,
                          GetTextFromMessageFile(TEXT_ERROR_OSTRO_XMLRPC_OPENSSL_SSL_LIBRARY_ERROR), first);
}

}  // namespace Ostro::Ssl
