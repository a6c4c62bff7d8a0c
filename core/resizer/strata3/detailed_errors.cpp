/*
 * Builds three related kinds of error block and the getters that read their fields. Each factory
 * passes its texts to Fields::Make in the order of the enum, and the getters fetch them by that
 * same index, so a new text has to be added in both places. The kinds share the getters for
 * "function" and "path"; the third adds a number, the fourth two more texts. Null texts are
 * replaced by empty ones before a block is made.
 */
#include "core/resizer/strata3/detailed_errors.h"

#include <cstring>

#include "core/network/ssl/error_fields.h"

using ErrorData = Common::Error::ErrorData;
namespace Fields = Ostro::ErrorFields;

namespace {

// Text field order of the blocks.
enum { kFunction, kPath, kAddress, kSession };

bool Is(const char* name, const char* expected) { return name != nullptr && std::strcmp(name, expected) == 0; }

const unsigned short kEmpty[1] = {0};

// Null becomes a text of length 0, so the slot is still filled and the indexes of the texts after
// it do not shift.
Fields::Text Narrow(const char* text) {
  return text == nullptr ? Fields::Narrow("", 0) : Fields::Narrow(text, std::strlen(text));
}

Fields::Text Wide(const unsigned short* text) {
  return text == nullptr ? Fields::Wide(kEmpty, 0) : Fields::Wide(text, Common::StringLength(text));
}

const char* GetAString2(const ErrorData* block, const char* name) {
  if (Is(name, "function")) return Fields::NarrowAt(block, kFunction);
  return _ErrorDefaultGetAString(block, name);
}

// Only for blocks of DetailedError4: the other two kinds are made with two texts and have nothing
// at kAddress and kSession. Names it does not know go on to GetAString2 and from there to the
// default getter.
const char* GetAString4(const ErrorData* block, const char* name) {
  if (Is(name, "addr")) return Fields::NarrowAt(block, kAddress);
  if (Is(name, "session")) return Fields::NarrowAt(block, kSession);
  return GetAString2(block, name);
}

const unsigned short* GetWString2(const ErrorData* block, const char* name) {
  if (Is(name, "path")) return Fields::WideAt(block, kPath);
  return _ErrorDefaultGetWString(block, name);
}

// Used by DetailedError3 alone. The other kinds store 0 as their number and keep the default
// getter, so "code" is not offered as a field of theirs.
unsigned long long GetNumber3(const ErrorData* block, const char* name) {
  if (Is(name, "code")) return Fields::Number(block);
  return _ErrorDefaultGetNumber(block, name);
}

// Each list must agree with the getters of its metaclass: a name added here also needs a branch in
// the getter of its type.
const char* FieldList2(const ErrorData*) { return "function,path,$module"; }
const char* FieldList3(const ErrorData*) { return "function,path,code,$module"; }
const char* FieldList4(const ErrorData*) { return "function,path,addr,session,$module"; }

// The main text goes to Fields::Make as a bare pointer without a length, so null is swapped for a
// terminated empty string.
const unsigned short* OrEmpty(const unsigned short* text) { return text == nullptr ? kEmpty : text; }

}  // namespace

const ErrorMetaclass _ErrorMetaclass_DetailedError2 = {_ErrorDefaultDestructor,
                                                       _ErrorDefaultMakeCopy,
                                                       _ErrorDefaultGetText_WString,
                                                       _ErrorDefaultGetNumber,
                                                       GetAString2,
                                                       GetWString2,
                                                       FieldList2};
// Differs from DetailedError2 in the number getter and the field list.
const ErrorMetaclass _ErrorMetaclass_DetailedError3 = {_ErrorDefaultDestructor,
                                                       _ErrorDefaultMakeCopy,
                                                       _ErrorDefaultGetText_WString,
                                                       GetNumber3,
                                                       GetAString2,
                                                       GetWString2,
                                                       FieldList3};
// Differs from DetailedError2 in the narrow string getter and the field list.
const ErrorMetaclass _ErrorMetaclass_DetailedError4 = {_ErrorDefaultDestructor,
                                                       _ErrorDefaultMakeCopy,
                                                       _ErrorDefaultGetText_WString,
                                                       _ErrorDefaultGetNumber,
                                                       GetAString4,
                                                       GetWString2,
                                                       FieldList4};

Common::Error DetailedError2(Common::LineTag tag, unsigned int code, const unsigned short* text, const char* function,
                             const unsigned short* path) {
  return Fields::Make(tag, code, &_ErrorMetaclass_DetailedError2, OrEmpty(text), 0, {Narrow(function), Wide(path)});
}

Common::Error DetailedError3(Common::LineTag tag, unsigned int code, const unsigned short* text, const char* function,
                             const unsigned short* path, unsigned long long number) {
  return Fields::Make(tag, code, &_ErrorMetaclass_DetailedError3, OrEmpty(text), number,
                      {Narrow(function), Wide(path)});
}

// Address and session come last, matching kAddress and kSession; function and path keep the first
// two slots so that the shared getters work for this kind too.
Common::Error DetailedError4(Common::LineTag tag, unsigned int code, const unsigned short* text, const char* function,
                             const unsigned short* path, const char* address, const char* session) {
  return Fields::Make(tag, code, &_ErrorMetaclass_DetailedError4, OrEmpty(text), 0,
                      {Narrow(function), Wide(path), Narrow(address), Narrow(session)});
}
