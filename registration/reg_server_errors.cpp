/*
 * Builds the errors of the registration-server client and decides which of them deserve another
 * attempt. Server faults become either an error carrying the raw reply or one with a mapped code,
 * and transport exceptions become "server unavailable" errors that keep the original codes, text
 * and address. Three metaclass tables connect such data blocks with the functions that read their
 * fields by name, so the order in which values are stored must match the slots read here.
 * ShouldRetry relies on this too: it recognises a connection error by its table's address and
 * reads back the stored numbers.
 */
#include "registration/reg_server_errors.h"

#include <cstring>

#include "core/common/message_table.h"
#include "core/network/ssl/error_fields.h"

using ErrorData = Common::Error::ErrorData;
namespace Fields = Ostro::ErrorFields;

namespace {

// A null name matches nothing; the test comes first because strcmp must not be given a null
// pointer.
bool Is(const char* name, const char* expected) { return name != nullptr && std::strcmp(name, expected) == 0; }

// Text slots of the blocks.
enum { kResponseXml = 0, kAddress = 1, kUlxrText = 0, kUlxrAddress = 1 };

// Like the other getters here, answers for its own field name and leaves the rest to the default
// getter.
const char* RegAString(const ErrorData* b, const char* name) {
  return Is(name, "ResponseXml") ? Fields::NarrowAt(b, kResponseXml) : _ErrorDefaultGetAString(b, name);
}
const unsigned short* RegWString(const ErrorData* b, const char* name) {
  return Is(name, "ServerAddrAndPort") ? Fields::WideAt(b, kAddress) : _ErrorDefaultGetWString(b, name);
}
// This list and the getters are kept in step by hand: a new field needs a name here, a branch in
// the getter of its type and a slot in the block.
const char* RegFields(const ErrorData*) { return "ResponseXml,ServerAddrAndPort,$module"; }

unsigned long long UlxrNumber(const ErrorData* b, const char* name) {
  return Is(name, "ulxrErrorCode") ? Fields::Number(b) : _ErrorDefaultGetNumber(b, name);
}
// The connection kind has one number more than the plain kind, so it tests for that and leaves the
// error code to UlxrNumber.
unsigned long long UlxrConnectionNumber(const ErrorData* b, const char* name) {
  if (Is(name, "ulxrStatusCode")) return Fields::SecondNumber(b);
  return UlxrNumber(b, name);
}
const char* UlxrAString(const ErrorData* b, const char* name) {
  return Is(name, "ulxrErrorText") ? Fields::NarrowAt(b, kUlxrText) : _ErrorDefaultGetAString(b, name);
}
const unsigned short* UlxrWString(const ErrorData* b, const char* name) {
  return Is(name, "ServerAddrAndPort") ? Fields::WideAt(b, kUlxrAddress) : _ErrorDefaultGetWString(b, name);
}
const char* UlxrFields(const ErrorData*) { return "ulxrErrorCode,ulxrErrorText,ServerAddrAndPort,$module"; }
const char* UlxrConnectionFields(const ErrorData*) {
  return "ulxrErrorCode,ulxrErrorText,ulxrStatusCode,ServerAddrAndPort,$module";
}

// The result is made from a pointer into s, so the string has to stay alive while the error is
// being built. That is why the callers pass parameters or named locals.
Fields::Text N(const std::string& s) { return Fields::Narrow(s.c_str(), s.size()); }
Fields::Text W(const Common::String& s) { return Fields::Wide(s.c_str(), s.size()); }

// Keeps the sign across the unsigned field: -1 is stored with all 64 bits set, and the cast to
// long long in ShouldRetry turns it back into -1.
unsigned long long Extend(int value) { return static_cast<unsigned long long>(static_cast<long long>(value)); }

struct FaultRow {
  int fault;
  unsigned int code;
  TextFromMessageFile text;
};

}  // namespace

// The address of this object marks the kind of an error, so a copy of the table would not count as
// the same kind. The default number getter is enough because this kind lists no numeric field of
// its own.
const ErrorMetaclass _ErrorMetaclass_RegServerError = {_ErrorDefaultDestructor,
                                                       _ErrorDefaultMakeCopy,
                                                       _ErrorDefaultGetText_WString,
                                                       _ErrorDefaultGetNumber,
                                                       RegAString,
                                                       RegWString,
                                                       RegFields};
const ErrorMetaclass _ErrorMetaclass_RegUlxrExceptionError = {_ErrorDefaultDestructor,
                                                              _ErrorDefaultMakeCopy,
                                                              _ErrorDefaultGetText_WString,
                                                              UlxrNumber,
                                                              UlxrAString,
                                                              UlxrWString,
                                                              UlxrFields};
// Differs from the table above in the number getter and the field list, which both add
// ulxrStatusCode.
const ErrorMetaclass _ErrorMetaclass_RegUlxrConnectionExceptionError = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy, _ErrorDefaultGetText_WString,
    UlxrConnectionNumber,    UlxrAString,           UlxrWString,
    UlxrConnectionFields};

namespace Quarry {

// The fault code itself becomes the error's code, unlike in MapFault, which translates it.
Common::Error MakeRegServerError(const Common::LineTag& site, const Common::String& serverAddrAndPort, int faultCode,
                                 const std::string& faultString, const std::string& response) {
  if (faultCode == 0) return Common::Error();
  Common::String text;
  (void)Common::ConvertFromUtf8(text, faultString.c_str(), faultString.size());
  // The order of the two texts is the contract with the getters: the response goes to slot 0 and
  // the address to slot 1.
  return Fields::Make(site, static_cast<unsigned int>(faultCode), &_ErrorMetaclass_RegServerError, text.c_str(), 0,
                      {N(response), W(serverAddrAndPort)});
}

// Known faults get a fixed code and a text from the message table, and the server's own string is
// dropped. Fault 25, for instance, gives kBadCredentials. Fault 0 is not success here: it has no
// row and ends as kFaultCode.
Common::Error MapFault(const Common::LineTag& site, int faultCode, const std::string& faultString) {
  // Faults 21 and 22 are the account's expired subscription and its limit of computers.
  static const FaultRow kRows[] = {
      {1, 0x980366, TEXT_ERR_BAD_CERTIFICATE_REQUEST},
      {2, 0x980367, TEXT_ERR_BAD_REVOCATION_REQUEST},
      {10, 0x980368, TEXT_ERR_WRONG_REQUEST_CONTEXT},
      {20, 0x980332, TEXT_ERR_CERTIFICATE_CREATION_FAILED},
      {21, kSubscriptionExpired, TEXT_ERROR_SERVER_STATUS_SUBSCRIPTION_EXPIRED},
      {22, kLimitExceeded, TEXT_ERR_CERTIFICATES_LIMIT_EXCEEDED},
      {23, 0x980333, TEXT_ERR_CERTIFICATE_REVOCATION_FAILED},
      {24, 0x980335, TEXT_ERR_NOT_ALL_CERTIFICATES_REVOKED},
      {25, kBadCredentials, TEXT_ERR_BAD_CREDENTIALS},
      {40, 0x980370, TEXT_ERR_USERNAME_DECRYPT},
      {41, 0x980371, TEXT_ERR_INVALID_USERNAME_FORMAT},
      {42, 0x980372, TEXT_ERR_INVALID_PASSWORD_FORMAT},
      {43, 0x980373, TEXT_ERR_INVALID_EXPIRATION_DATE_FORMAT},
      {60, 0x98037A, TEXT_ERR_USERNAME_REFERENCE_EXPIRED},
      {80, 0x980352, TEXT_ERR_DATABASE_QUERY_FAILED},
      {81, 0x980353, TEXT_ERR_DATABASE_CONNECT_FAILED},
      {82, 0x980355, TEXT_ERR_ERROR_IN_DATABASE},
      {83, 0x980354, TEXT_ERR_USER_ID_NOT_FOUND_IN_DATABASE},
  };
  for (const FaultRow& row : kRows) {
    if (row.fault == faultCode) return Common::Error(site, row.code, GetTextFromMessageFile(row.text));
  }
  Common::String text;
  (void)Common::ConvertFromUtf8(text, faultString.c_str(), faultString.size());
  // A fault without a row, such as 99, shares one general code, so the server's string is what
  // describes it; the number itself is not kept.
  return Common::Error(site, kFaultCode, text.c_str());
}

Common::Error ConvertTransportException(const Common::LineTag& site, const XmlRpc::Exception& exception,
                                        const Common::String& serverAddrAndPort) {
  const unsigned short* text = GetTextFromMessageFile(TEXT_ERR_CERTIFICATION_SERVER_UNAVAILABLE);
  // A named copy, since N takes a pointer into it that must still be valid when Make runs.
  const std::string why = exception.why();
  // The narrower type has to be tried first: the general branch below would accept a connection
  // exception as well, but would lose its status code and with it the chance of a retry.
  if (const auto* connection = dynamic_cast<const XmlRpc::ConnectionException*>(&exception)) {
    return Fields::Make(site, kServerUnavailable, &_ErrorMetaclass_RegUlxrConnectionExceptionError, text,
                        Extend(exception.getFaultCode()), Extend(connection->getStatusCode()),
                        {N(why), W(serverAddrAndPort)});
  }
  return Fields::Make(site, kServerUnavailable, &_ErrorMetaclass_RegUlxrExceptionError, text,
                      Extend(exception.getFaultCode()), {N(why), W(serverAddrAndPort)});
}

bool ShouldRetry(const Common::Error& error) {
  // The null check comes first because an error without data has no kind to compare. Errors from
  // MapFault and MakeRegServerError, and plain transport exceptions, do not have this kind and end
  // here.
  if (error.Data() == nullptr || error.Data()->kind != &_ErrorMetaclass_RegUlxrConnectionExceptionError) {
    return false;
  }
  // The error code alone is not enough: a connection error with status 503 is not tried again,
  // while the same code with status 500 is.
  const auto code = static_cast<long long>(error.GetNumber("ulxrErrorCode"));
  // Our transport reports an HTTP status other than 200 under its transport code and a socket
  // failure under the system code; either carrying 500 is the failure worth trying again.
  return (code == XmlRpc::SystemError || code == XmlRpc::TransportError) &&
         static_cast<long long>(error.GetNumber("ulxrStatusCode")) == 500;
}

}  // namespace Quarry
