/*
 * Turns the status word of an account service reply into an error with a code and a message text.
 * CheckReplyStatus returns at once for a successful reply and otherwise asks the one shared
 * mapper, which is built on first use from a fixed table of words.
 */
#include "account_control/status_mapping.h"

#include <memory>

#include "core/common/message_table.h"
#include "core/common/mutex.h"
#include "xml_rpc/rpc_errors.h"

namespace AccountControl {

namespace {

class StatusMapperImpl : public Ostro::Rpc::StatusMapper {
 public:
  StatusMapperImpl() {
    AddStatus("OK", 0, nullptr);
    AddStatus("VALID", 0, nullptr);
    AddStatus("Exists", kStatusAlreadyExistsCode, T(TEXT_ERROR_SERVER_STATUS_ACCOUNT_ALREADY_EXIST));
    AddStatus("AccountDisabled", kStatusAccountDisabledCode, T(TEXT_ERROR_SERVER_STATUS_ACCOUNT_DISABLED));
    AddStatus("BadCredentials", kStatusWrongCredentialsCode, T(TEXT_ERROR_SERVER_STATUS_WRONG_CREDENTIALS));
    AddStatus("EmailInvalid", kStatusWrongEmailCode, T(TEXT_ERROR_SERVER_STATUS_WRONG_EMAIL));
    AddStatus("Error", kStatusWrongRequestDataCode, T(TEXT_ERROR_SERVER_STATUS_WRONG_REQUEST_DATA));
    AddStatus("ServerError", kStatusServerErrorCode, T(TEXT_ERROR_SERVER_STATUS_SERVER_ERROR));
    // Both words share a code and a text; the Status value stored in the error still tells them
    // apart.
    AddStatus("MissingRegionalServer", kStatusUnknownRegServerCode, T(TEXT_ERROR_UNKNOWN_REG_SERVER));
    AddStatus("EmptyRegionalServer", kStatusUnknownRegServerCode, T(TEXT_ERROR_UNKNOWN_REG_SERVER));
    AddStatus("BadArguments", kStatusBadArgumentsCode, T(TEXT_ERROR_SERVER_STATUS_BAD_REQUEST));
  }

  // Answers for words outside the table. The text is that of ServerError, but the code is
  // kStatusUnknownCode.
  Common::Error GetGenericError(const Common::LineTag& site, const Ostro::Rpc::MethodCallResult& result) override {
    return Ostro::Rpc::MakeZentrikRpcError(site, kStatusUnknownCode, T(TEXT_ERROR_SERVER_STATUS_SERVER_ERROR), result);
  }

 private:
  static const unsigned short* T(const TextFromMessageFile& entry) { return GetTextFromMessageFile(entry); }
};

Mutex& Protection() {
  static Mutex protection;
  return protection;
}
// Runs Protection() during static initialization, so the mutex normally exists before the first
// reply is checked.
[[maybe_unused]] Mutex& kProtection = Protection();

StatusMapperImpl& Instance() {
  // The lock covers creation and lookup only; it is released on return, so conversions run outside
  // it.
  Common::Locker<Mutex> lock(Protection());
  // A constructor that throws leaves the static unmade, so the next call tries again.
  static StatusMapperImpl instance;
  return instance;
}

}  // namespace

Common::Error ConvertServerStatusToError(const Common::LineTag& site, const Ostro::Rpc::MethodCallResult& result) {
  return Instance().ConvertStatus(site, result);
}

void CheckReplyStatus(const Ostro::Rpc::MethodCallReply& reply) {
  if (reply.IsSuccessReply()) return;
  Common::Error error = ConvertServerStatusToError(COMMON_LINE_TAG, reply.GetMethodCallResult());
  // Words listed with code 0, such as VALID, end here without a throw.
  if (!error.IsSuccess() && error.Code() != 0) throw error;
}

}  // namespace AccountControl
