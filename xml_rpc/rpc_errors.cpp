/*
 * Builds the module's four kinds of error and defines how their named fields are read back. Each
 * kind pairs a metaclass, a table of functions, with a Make function that stores its texts in a
 * fixed order. A getter maps a field name to a position in that order, so the list in the Make
 * function and the index in the getter must change together. Names a getter does not know go on to
 * the default getter.
 */
#include "xml_rpc/rpc_errors.h"

#include <cstring>

#include "core/common/message_table.h"
#include "core/network/ssl/error_fields.h"
#include "xml_rpc/method_call.h"
#include "xml_rpc/method_call_reply.h"
#include "xml_rpc/trace_mask.h"

using ErrorData = Common::Error::ErrorData;
namespace Fields = Ostro::ErrorFields;

namespace {

// A null name matches nothing, so it falls through to the default getter instead of reaching
// strcmp.
bool Is(const char* name, const char* expected) { return name != nullptr && std::strcmp(name, expected) == 0; }

// The fault code sits in the error's single number slot, not among the indexed texts.
unsigned long long UlxrNumber(const ErrorData* b, const char* name) {
  return Is(name, "ulxrErrorCode") ? Fields::Number(b) : _ErrorDefaultGetNumber(b, name);
}
const char* UlxrAString(const ErrorData* b, const char* name) {
  return Is(name, "ulxrErrorText") ? Fields::NarrowAt(b, 0) : _ErrorDefaultGetAString(b, name);
}
// These names must match the strings the getters compare, letter for letter; a new field needs an
// entry here and a branch there.
const char* UlxrFields(const ErrorData*) { return "ulxrErrorCode,ulxrErrorText,$module"; }

// Index 0 is Status and 1 is Description, the order in which MakeZentrikRpcError lists them.
const unsigned short* RpcWString(const ErrorData* b, const char* name) {
  if (Is(name, "Status")) return Fields::WideAt(b, 0);
  if (Is(name, "Description")) return Fields::WideAt(b, 1);
  return _ErrorDefaultGetWString(b, name);
}
const char* RpcFields(const ErrorData*) { return "Status,Description,$module"; }

const unsigned short* ReplyWString(const ErrorData* b, const char* name) {
  return Is(name, "XmlRpcReply") ? Fields::WideAt(b, 0) : _ErrorDefaultGetWString(b, name);
}
const char* ReplyFields(const ErrorData*) { return "XmlRpcReply,$module"; }

// Index 0 is the parent and 1 the mandatory tag, as MakeInvalidFormatError lists them. These are
// narrow texts, so a wide lookup of either name goes to the default getter.
const char* FormatAString(const ErrorData* b, const char* name) {
  if (Is(name, "ParentTag")) return Fields::NarrowAt(b, 0);
  if (Is(name, "MandatoryTag")) return Fields::NarrowAt(b, 1);
  return _ErrorDefaultGetAString(b, name);
}
const char* FormatFields(const ErrorData*) { return "ParentTag,MandatoryTag,$module"; }

// Passes the size with the pointer, so the length does not depend on finding a terminator.
Fields::Text W(const Common::String& s) { return Fields::Wide(s.c_str(), s.size()); }
Fields::Text N(const std::string& s) { return Fields::Narrow(s.c_str(), s.size()); }

}  // namespace

// Entries are positional: destructor, copy, text, number, narrow string, wide string, field list.
// This kind replaces the number and narrow getters, because it carries an int and a std::string.
const ErrorMetaclass _ErrorMetaclass_UlxrExceptionError = {_ErrorDefaultDestructor,
                                                           _ErrorDefaultMakeCopy,
                                                           _ErrorDefaultGetText_WString,
                                                           UlxrNumber,
                                                           UlxrAString,
                                                           _ErrorDefaultGetWString,
                                                           UlxrFields};
// Both fields are wide, so only the wide getter and the field list differ from the defaults.
const ErrorMetaclass _ErrorMetaclass_ZentrikRpcError = {_ErrorDefaultDestructor,
                                                        _ErrorDefaultMakeCopy,
                                                        _ErrorDefaultGetText_WString,
                                                        _ErrorDefaultGetNumber,
                                                        _ErrorDefaultGetAString,
                                                        RpcWString,
                                                        RpcFields};
const ErrorMetaclass _ErrorMetaclass_InvalidReplyError = {_ErrorDefaultDestructor,
                                                          _ErrorDefaultMakeCopy,
                                                          _ErrorDefaultGetText_WString,
                                                          _ErrorDefaultGetNumber,
                                                          _ErrorDefaultGetAString,
                                                          ReplyWString,
                                                          ReplyFields};
// The tag names are std::string, so the custom getter belongs in the narrow slot, the fifth.
const ErrorMetaclass _ErrorMetaclass_InvalidFormatError = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy, _ErrorDefaultGetText_WString, _ErrorDefaultGetNumber, FormatAString,
    _ErrorDefaultGetWString, FormatFields};

namespace Ostro::Rpc {

Common::Error MakeUlxrExceptionError(const Common::LineTag& site, unsigned int code, const unsigned short* text,
                                     int faultCode, const std::string& why) {
  // Widening through the signed type keeps the sign: -1 is stored as 0xFFFFFFFFFFFFFFFF, and
  // casting it back to long long gives -1 again.
  const auto extended = static_cast<unsigned long long>(static_cast<long long>(faultCode));
  return Fields::Make(site, code, &_ErrorMetaclass_UlxrExceptionError, text, extended, {N(why)});
}

Common::Error MakeZentrikRpcError(const Common::LineTag& site, unsigned int code, const unsigned short* text,
                                  const MethodCallResult& result) {
  // The 0 fills the number slot, which this kind does not expose under a name of its own.
  return Fields::Make(site, code, &_ErrorMetaclass_ZentrikRpcError, text, 0, {W(result.Status), W(result.Description)});
}

Common::Error MakeInvalidReplyError(const Common::LineTag& site, unsigned int code, const unsigned short* text,
                                    const Common::String&, const Common::String& reply) {
  // Returns before any conversion or masking, so a zero code never builds a reply text.
  if (code == 0) return Common::Error();
  std::string narrow;
  (void)Common::ConvertToUtf8(narrow, reply.c_str(), reply.size());
  // MaskCredentials works on UTF-8, so the wide reply is narrowed, masked and widened again. Only
  // the masked form goes into the error.
  const Common::String masked = ConvertUtf8String(MaskCredentials(narrow));
  return Fields::Make(site, code, &_ErrorMetaclass_InvalidReplyError, text, 0, {W(masked)});
}

Common::Error MakeInvalidReplyError(const Common::LineTag& site, unsigned int code, const unsigned short* text,
                                    const MethodCall&, const MethodCallReply& reply) {
  Common::String replyText;
  (void)Common::ConvertFromUtf8(replyText, reply.GetReplyText().c_str(), reply.GetReplyText().size());
  // Delegates to the overload above so that masking happens in one place. That overload ignores
  // the request, hence the empty string.
  return MakeInvalidReplyError(site, code, text, Common::String(), replyText);
}

Common::Error MakeInvalidFormatError(const Common::LineTag& site, const std::string& parent,
                                     const std::string& mandatory) {
  // Code and message are fixed for this kind; only the two tag names tell one failure from
  // another.
  return Fields::Make(site, kInvalidReplyFormatCode, &_ErrorMetaclass_InvalidFormatError,
                      GetTextFromMessageFile(TEXT_ERROR_OSTRO_XMLRPC_INVALID_REPLY_FORMAT), 0,
                      {N(parent), N(mandatory)});
}

}  // namespace Ostro::Rpc
