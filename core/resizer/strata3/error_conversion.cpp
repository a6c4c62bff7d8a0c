/*
 * Translates between the negative codes of the archive and Pylon libraries and Common::Error
 * chains. Going out, CreateError puts a general file error from a table on top of the detailed
 * block from ToCommonError, which in turn may carry what RecordDetail reads from the library's
 * error record. Going back, GetPylonError stores the whole chain in a record and picks one Pylon
 * code for it. The two directions meet in the detail module, whose low bits hold the library code,
 * and in the flat record kind, which one side writes and the other reads.
 */
#include "core/resizer/strata3/error_conversion.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/common/string.h"
#include "core/resizer/strata3/base64.h"
#include "core/resizer/strata3/detailed_errors.h"
#include "standin/pylon_io/pylon_io.h"

namespace Strata3 {

namespace {

// Codes from -1 down to this one are Pylon's; anything lower belongs to the archive library.
constexpr int kLowestPylonCode = -4095;

// Keeps the library code readable in the low 16 bits: -8 becomes 0x29B0008 and -5003 becomes
// 0x29B138B. GetPylonError relies on this to recover Pylon codes.
unsigned int DetailCode(int code) {
  return (kStrata3DetailModule << 16) + (static_cast<unsigned int>(-code) & 0xFFFFu);
}

// Null gives an empty string. The conversion result is dropped on purpose: a badly encoded text
// must not keep the error itself from being reported.
Common::String Utf16(const char* text) {
  Common::String out;
  if (text != nullptr) (void)Common::ConvertFromUtf8(out, text, static_cast<size_t>(-1));
  return out;
}

// The leading space belongs to the marker, so it is erased together with the block.
const char kEmbeddedOpen[] = " Common::Error{";

// The error that the archive library embedded in a message, and the message without it.
Common::Error TakeEmbedded(std::string& message) {
  // Every early return below gives success and leaves the message as it was, so a block that
  // cannot be read stays visible in the text. For "bad Common::Error{...} x", open is 3 and from
  // is 18; after a good decode the message is "bad x".
  const size_t open = message.find(kEmbeddedOpen);
  if (open == std::string::npos) return Common::Error();
  const size_t from = open + sizeof kEmbeddedOpen - 1;
  const size_t close = message.find('}', from);
  if (close == std::string::npos) return Common::Error();
  const size_t length = close - from;
  // The division rounds down, so the extra 3 covers a partial group and the 2 is the decoder's own
  // margin: 7 characters get 8 bytes.
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[length / 4 * 3 + 3 + 2]);
  const unsigned char* end =
      Base64::_Decode(bytes.get(), message.data() + from, message.data() + close, Base64::StandardTable(), true);
  if (end == nullptr) return Common::Error();
  Common::Error embedded = Common::Error::Deserialize(reinterpret_cast<const char*>(bytes.get()),
                                                      static_cast<unsigned int>(end - bytes.get()));
  if (embedded.IsSuccess()) return Common::Error();
  message.erase(open, close + 1 - open);
  return embedded;
}

// Makes the cause block for a record according to its kind. A success result means there is
// nothing to attach, which ToCommonError checks for.
Common::Error RecordDetail(Common::LineTag tag, const ar_error& record) {
  const Common::String path = Utf16(record.path);
  const char* function = record.function;
  switch (record.kind) {
    case AR_ERROR_KIND_WINDOWS: {
      // A negative code is already an HRESULT and keeps its 32 bits; a positive one is a Win32
      // code and is wrapped into one, so 5 becomes 0x80070005.
      const unsigned long long number = record.code < 0
                                            ? static_cast<unsigned int>(record.code)
                                            : 0x80070000u + (static_cast<unsigned int>(record.code) & 0xFFFFu);
      return DetailedError3(tag, 0xFFF0, Utf16(record.message).c_str(), function, path.c_str(), number);
    }
    case AR_ERROR_KIND_POSIX:
      // Widened with its sign, so a code of -2 is stored as 0xFFFFFFFFFFFFFFFE.
      return DetailedError3(tag, 0xFFF1, Utf16(record.message).c_str(), function, path.c_str(),
                            static_cast<unsigned long long>(static_cast<long long>(record.code)));
    case AR_ERROR_KIND_FLAT:
      if (record.data == nullptr) return Common::Error();
      return Common::Error::Deserialize(static_cast<const char*>(record.data), record.size);
    case AR_ERROR_KIND_CONNECTION:
      // Only this exact size has the expected layout, with the address at byte 8 and the session
      // id at byte 32. Other data falls through to the general block below.
      if (record.data != nullptr && record.size == 48) {
        const auto* bytes = static_cast<const unsigned char*>(record.data);
        pylon_netaddr address;
        // Copied out because the record's bytes need not be aligned for pylon_netaddr.
        std::memcpy(&address, bytes + 8, sizeof address);
        char addr[64];
        if (pylon_format_netaddr(&address, addr, sizeof addr) < 0) addr[0] = '\0';
        char session[33];
        if (ar_uuid_to_str(session, bytes + 32) < 0) session[0] = '\0';
        return DetailedError4(tag, DetailCode(record.code), Utf16(record.message).c_str(), function, path.c_str(), addr,
                              session);
      }
      break;
    case AR_ERROR_KIND_MESSAGE:
    case AR_ERROR_KIND_MESSAGE_CODE: {
      std::string message = record.message == nullptr ? std::string() : record.message;
      // Must run before the message is converted below, since it cuts the embedded block out of
      // it.
      Common::Error embedded = TakeEmbedded(message);
      // The fixed code for plain messages ends in 0xFFFF, outside the 1 to 4095 range, so
      // GetPylonError does not mistake it for a Pylon code.
      const unsigned int code = record.kind == AR_ERROR_KIND_MESSAGE_CODE
                                    ? 0x2940000u + (static_cast<unsigned int>(record.code) & 0xFFFFu)
                                    : 0x29BFFFFu;
      Common::Error detail = DetailedError2(tag, code, Utf16(message.c_str()).c_str(), function, path.c_str());
      if (!embedded.IsSuccess()) detail.AddSuberror(embedded);
      return detail;
    }
    default:
      // Kinds 4 and 5, and kinds the library is not expected to send, keep its code and texts.
      break;
  }
  return DetailedError2(tag, DetailCode(record.code), Utf16(record.message).c_str(), function, path.c_str());
}

// Stores the address of the text, so the text has to outlive the row; the tables pass named
// message texts, not temporaries.
TableError Row(unsigned int code, const TextFromMessageFile& text) { return {code, &text}; }

}  // namespace

// Maps archive library codes to file errors. An unlisted code returns false and leaves out
// untouched.
bool ConvertStrata3Error(int code, TableError& out) {
  switch (code) {
    case -5099:
      out = Row(0x4001F, TEXT_FILE_INVALID_USAGE);
      return true;
    case -5023:
    case -5003:
      out = Row(0x4000D, TEXT_FILE_CORRUPTED);
      return true;
    case -5022:
    case -5001:
      out = Row(0x40011, TEXT_FILE_NOT_FOUND);
      return true;
    case -5020:
      out = Row(0x7001F, TEXT_RESERR_UnsupportedImageVersion);
      return true;
    case -5017:
      out = Row(0x40015, TEXT_FILE_NETWORK_ERROR);
      return true;
    case -5016:
      out = Row(0x40016, TEXT_FILE_NETWORK_TIMEOUT);
      return true;
    case -5014:
      out = Row(0x4002F, TEXT_FILE_INVALID_PASSWORD);
      return true;
    case -5012:
      out = Row(0x4000F, TEXT_FILE_CANCELED);
      return true;
    case -5009:
      out = Row(0x40006, TEXT_FILE_OUT_OF_MEMORY);
      return true;
    case -5007:
      out = Row(0x4000C, TEXT_FILE_READONLY);
      return true;
    case -5006:
      out = Row(0x40004, TEXT_FILE_DISK_FULL);
      return true;
    case -5004:
      out = Row(0x4000E, TEXT_FILE_UNSUPPORTED);
      return true;
    case -5002:
      out = Row(0x40014, TEXT_FILE_ACCESS_DENIED);
      return true;
    default:
      return false;
  }
}

// Same contract as ConvertStrata3Error, for Pylon codes. Several codes share one file error, so
// the original is kept only in the detail block beneath it; the four certificate codes differ just
// in their text.
bool ConvertPylonError(int code, TableError& out) {
  switch (code) {
    case -1:
      out = Row(0x40006, TEXT_FILE_OUT_OF_MEMORY);
      return true;
    case -3:
      out = Row(0x4002F, TEXT_FILE_INVALID_PASSWORD);
      return true;
    case -4:
    case -10:
      out = Row(0x40015, TEXT_FILE_NETWORK_ERROR);
      return true;
    case -5:
      out = Row(0x40004, TEXT_FILE_DISK_FULL);
      return true;
    case -8:
    case -75:
      out = Row(0x40011, TEXT_FILE_NOT_FOUND);
      return true;
    case -9:
      out = Row(0x40010, TEXT_FILE_DEVICE_BUSY);
      return true;
    case -11:
    case -12:
    case -13:
    case -14:
      out = Row(0x40016, TEXT_FILE_NETWORK_TIMEOUT);
      return true;
    case -18:
    case -19:
      out = Row(0x4000F, TEXT_FILE_CANCELED);
      return true;
    case -20:
    case -21:
    case -22:
    case -81:
    case -82:
    case -83:
      out = Row(0x40017, TEXT_FILE_LOCK_ERROR);
      return true;
    case -23:
    case -24:
    case -25:
    case -30:
      out = Row(0x4001F, TEXT_FILE_INVALID_USAGE);
      return true;
    case -34:
    case -40:
      out = Row(0x4000B, TEXT_FILE_NOT_READY);
      return true;
    case -36:
      out = Row(0x4000C, TEXT_FILE_READONLY);
      return true;
    case -37:
    case -51:
      out = Row(0x40014, TEXT_FILE_ACCESS_DENIED);
      return true;
    case -38:
      out = Row(0x4000E, TEXT_FILE_UNSUPPORTED);
      return true;
    case -70:
      out = Row(0x40013, TEXT_FILE_ALREADY_EXIST);
      return true;
    case -300:
    case -301:
      out = Row(0x4001D, TEXT_FILE_BLQUOTA_VIOLATION);
      return true;
    case -401:
      out = Row(0x40014, TEXT_ERROR_SSL_CERTIFICATE_REVOKED);
      return true;
    case -402:
      out = Row(0x40014, TEXT_ERROR_SSL_CERTIFICATE_EXPIRED);
      return true;
    case -403:
      out = Row(0x40014, TEXT_ERROR_SSL_UNKNOWN_CA);
      return true;
    case -404:
      out = Row(0x40014, TEXT_ERROR_SSL_CERTIFICATE_REJECTED);
      return true;
    default:
      return false;
  }
}

Common::Error ToCommonError(Common::LineTag tag, const char* function, int code, const char* path,
                            const ar_error* record) {
  if (code >= 0) return Common::Error();
  const bool archive = code < kLowestPylonCode;
  // The two libraries differ in sign: ar_strerror gets the negative code, pylon_strerror the
  // positive number.
  const char* text = archive ? ar_strerror(code) : pylon_strerror(-code);
  Common::Error result = DetailedError2(tag, DetailCode(code), Utf16(text).c_str(), function, Utf16(path).c_str());
  // A record code of 0 marks an empty record. For archive codes the record is used only when the
  // library classes the failure as I/O; Pylon codes need no such check.
  if (record == nullptr || record->code == 0 || (archive && !ar_error_is_io(code))) return result;
  Common::Error detail = RecordDetail(tag, *record);
  if (!detail.IsSuccess()) result.AddSuberror(detail);
  return result;
}

// For -8 the result is 0x40011 caused by 0x29B0008, with the record's error below that if there is
// one. A code in neither table returns the detail block itself, so no failure is lost.
Common::Error CreateError(Common::LineTag tag, const char* function, int code, const char* path,
                          const ar_error* record) {
  if (code >= 0) return Common::Error();
  Common::Error detail = ToCommonError(tag, function, code, path, record);
  TableError row;
  const bool found = code < kLowestPylonCode ? ConvertStrata3Error(code, row) : ConvertPylonError(code, row);
  if (!found) return detail;
  Common::Error result(tag, row.code, GetTextFromMessageFile(*row.text));
  result.AddSuberror(detail);
  return result;
}

int GetPylonError(const Common::Error& error, ar_error* record) {
  if (error.IsSuccess()) return 0;
  // A record that already has a code keeps its first error.
  if (record != nullptr && record->code == 0) {
    unsigned int size = 0;
    std::unique_ptr<char[]> flat(error.Serialize(size));
    // The record keeps this buffer after flat is gone, so the bytes are copied into Pylon memory.
    // If that allocation fails the record stays empty, but a code is still returned.
    void* data = flat ? __pylon_malloc(size) : nullptr;
    if (data != nullptr) {
      std::memcpy(data, flat.get(), size);
      record->kind = AR_ERROR_KIND_FLAT;
      record->code = static_cast<int32_t>(error.Code());
      record->data = data;
      record->size = size;
    }
  }
  // The whole chain is searched for an exact Pylon code before any general mapping. An error made
  // from -51 gives -51 back here, though its top code 0x40014 would map to -37. Archive codes such
  // as 5022 are above 4095 and are passed over.
  for (Common::Error at = error; !at.IsSuccess(); at = at.Cause()) {
    const unsigned int code = at.Code();
    const unsigned int low = Common::GetErrorCode(code);
    if (Common::GetModuleCode(code) == kStrata3DetailModule && low >= 1 && low <= 4095) return -static_cast<int>(low);
  }
  // The outermost code with a mapping wins, and unknown ones lead on to their cause: an error made
  // from -5022 has 0x40011 on top and gives -8. The loop ends on missing data, not on success, so
  // that a block with code 0 is seen too.
  for (Common::Error at = error; at.Data() != nullptr; at = at.Cause()) {
    switch (at.Code()) {
      case 0:
        return -6;
      case 0x40002:
      case 0x4001F:
        return -30;
      case 0x40004:
      case 0x4001E:
        return -5;
      case 0x40006:
        return -1;
      case 0x4000C:
        return -36;
      case 0x4000E:
      case 0x40021:
        return -38;
      case 0x4000F:
        return -19;
      case 0x40010:
        return -9;
      case 0x40011:
      case 0x4002D:
        return -8;
      case 0x40013:
        return -70;
      case 0x40014:
        return -37;
      case 0x40015:
        return -4;
      case 0x40016:
        return -11;
      case 0x40017:
        return -22;
      case 0x4001D:
        return -300;
      case 0x4002F:
        return -3;
      default:
        break;
    }
  }
  return -6;
}

}  // namespace Strata3
