/*
 * Checks the conversion both ways: a negative code, with or without a record, into an error chain,
 * and an error chain back into a runtime code. Most tests build a record with Record, pass it
 * through ToCommonError and look at the code, text, field list and cause that come out; Narrow
 * turns the 16-bit texts into UTF-8 for the comparison. The detail made from a library code is
 * 0x29B0000 plus that code without its sign, so many expectations are written as that sum. A
 * record only points at its message and data, so whatever a test puts there has to outlive the
 * conversion that reads it.
 */
#include "core/resizer/strata3/error_conversion.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/common/message_table.h"
#include "core/common/string.h"
#include "core/resizer/strata3/detailed_errors.h"
#include "standin/pylon_io/pylon_io.h"

namespace {

std::string Narrow(const Common::String& text) {
  std::string out;
  (void)Common::ConvertToUtf8(out, text.c_str(), text.size());
  return out;
}

// A null pointer becomes "<null>", so a field that does not exist cannot pass for one that holds
// an empty text.
std::string Narrow(const unsigned short* text) {
  return text == nullptr ? std::string("<null>") : Narrow(Common::String(text));
}

// Serializes the error and encodes the bytes as base64, the form in which the embedded-error test
// places an error inside a message.
std::string Base64Of(const Common::Error& error) {
  unsigned int size = 0;
  std::unique_ptr<char[]> flat(error.Serialize(size));
  // EVP_EncodeBlock writes four characters for every three bytes begun and then a terminating
  // zero, hence the extra 1. For 10 bytes the buffer is 4 * (12 / 3) + 1 = 17 characters; the call
  // returns 16, and the resize below drops the zero.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(flat.get()), static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The function and path differ from the "f" and "p" that the tests pass as the outer call, so a
// check can tell whose values reached the detail. The message pointer is stored as it is. Data and
// size stay zero until a test sets them.
ar_error Record(int kind, int code, const char* message) {
  ar_error r;
  std::memset(&r, 0, sizeof r);
  r.kind = kind;
  r.code = code;
  r.message = message;
  r.function = "inner_call";
  r.path = "/inner/path";
  return r;
}

// Without a record the detail stands alone: it has the call's own function and path and no cause.
// The expected code is 0x29B0000 plus 5001, which is 0x1389. Codes 0 and 7 stand for the two sorts
// of non-negative result, and both must give success.
TEST(Strata3ToCommonError, ArchiveCodeWithoutRecordKeepsCallPathAndText) {
  Common::Error e = Strata3::ToCommonError(COMMON_LINE_TAG, "remote_archive_open", -5001, "/backups/a.hbkx", nullptr);
  EXPECT_EQ(e.Code(), 0x29B1389u);
  EXPECT_EQ(Narrow(e.Text()), ar_strerror(-5001));
  EXPECT_STREQ(e.GetAString("function"), "remote_archive_open");
  EXPECT_EQ(Narrow(e.GetWString("path")), "/backups/a.hbkx");
  EXPECT_STREQ(e.GetFieldList(), "function,path,$module");
  EXPECT_TRUE(e.Cause().IsSuccess());
  EXPECT_TRUE(Strata3::ToCommonError(COMMON_LINE_TAG, "f", 0, nullptr, nullptr).IsSuccess());
  EXPECT_TRUE(Strata3::ToCommonError(COMMON_LINE_TAG, "f", 7, nullptr, nullptr).IsSuccess());
}

// The runtime's text function takes the code without its sign, 4 for -4, while the archive's takes
// the negative code itself. A null function or path is stored as an empty text, so the field is
// still there to read.
TEST(Strata3ToCommonError, PylonCodeUsesTheRuntimeTextAndNullTextsAreEmpty) {
  Common::Error e = Strata3::ToCommonError(COMMON_LINE_TAG, nullptr, -4, nullptr, nullptr);
  EXPECT_EQ(e.Code(), 0x29B0004u);
  EXPECT_EQ(Narrow(e.Text()), pylon_strerror(4));
  EXPECT_STREQ(e.GetAString("function"), "");
  EXPECT_EQ(Narrow(e.GetWString("path")), "");
}

// Two ways for a record to be passed over. With -5003 the outer code is an archive code that is
// not an I/O one, so the record is ignored even though it is filled in. With -6 the outer code
// would accept a record, but a record whose code is 0 counts as empty, whatever its message says.
TEST(Strata3ToCommonError, RecordOfANonIoArchiveCodeAddsNothing) {
  ar_error r = Record(AR_ERROR_KIND_ARCHIVE, -5003, "inner");
  EXPECT_FALSE(ar_error_is_io(-5003));
  EXPECT_TRUE(Strata3::ToCommonError(COMMON_LINE_TAG, "f", -5003, "p", &r).Cause().IsSuccess());
  ar_error empty = Record(AR_ERROR_KIND_ARCHIVE, 0, "inner");
  EXPECT_TRUE(Strata3::ToCommonError(COMMON_LINE_TAG, "f", -6, "p", &empty).Cause().IsSuccess());
}

// Each block takes the cause of the converted error, which is the detail made from the record
// alone. The outer codes -6, -11, -5002 and -5017 are ones for which a record applies.
TEST(Strata3ToCommonError, RecordKindsBecomeTheirDetail) {
  {
    SCOPED_TRACE("kind 1, positive and negative codes");
    ar_error r = Record(AR_ERROR_KIND_WINDOWS, 5, "denied");
    Common::Error d = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -6, "p", &r).Cause();
    EXPECT_EQ(d.Code(), 0xFFF0u);
    // A positive code is wrapped as an HRESULT of the Win32 facility: 5 becomes 0x80070005.
    EXPECT_EQ(d.GetNumber("code"), 0x80070005ull);
    EXPECT_EQ(Narrow(d.Text()), "denied");
    EXPECT_STREQ(d.GetAString("function"), "inner_call");
    EXPECT_EQ(Narrow(d.GetWString("path")), "/inner/path");
    EXPECT_STREQ(d.GetFieldList(), "function,path,code,$module");
    r.code = -5;
    d = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -6, "p", &r).Cause();
    // A negative code is taken as an HRESULT already and keeps its 32 bits. The field is a wider
    // number, so the check also makes sure that -5 is not sign-extended to 64 bits.
    EXPECT_EQ(d.GetNumber("code"), 0xFFFFFFFBull);
  }
  {
    SCOPED_TRACE("kind 2");
    ar_error r = Record(AR_ERROR_KIND_POSIX, 13, "eacces");
    Common::Error d = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -5002, "p", &r).Cause();
    EXPECT_EQ(d.Code(), 0xFFF1u);
    // A POSIX code is stored as it is, with no wrapping: 13 stays 13.
    EXPECT_EQ(d.GetNumber("code"), 13u);
  }
  {
    SCOPED_TRACE("kind 3");
    Common::Error inner(COMMON_LINE_TAG, 0x40016, "late");
    unsigned int size = 0;
    std::unique_ptr<char[]> flat(inner.Serialize(size));
    // The message is null on purpose: the text "late" can then only come from the serialized
    // bytes. The record borrows those bytes from flat, which still owns them.
    ar_error r = Record(AR_ERROR_KIND_FLAT, 0x40016, nullptr);
    r.data = flat.get();
    r.size = size;
    Common::Error d = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -11, "p", &r).Cause();
    EXPECT_EQ(d.Code(), 0x40016u);
    EXPECT_EQ(Narrow(d.Text()), "late");
  }
  // Both archive kinds must give the same detail: the code built from the record's -5017 and the
  // record's own message in place of the library's text.
  for (int kind : {AR_ERROR_KIND_ARCHIVE, AR_ERROR_KIND_ARCHIVE_IO}) {
    SCOPED_TRACE(kind);
    ar_error r = Record(kind, -5017, "lost");
    Common::Error d = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -5017, "p", &r).Cause();
    EXPECT_EQ(d.Code(), 0x29B0000u + 5017);
    EXPECT_EQ(Narrow(d.Text()), "lost");
  }
  {
    SCOPED_TRACE("kind 6");
    ar_error r = Record(AR_ERROR_KIND_MESSAGE_CODE, 0x12345, "said");
    Common::Error d = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -6, "p", &r).Cause();
    // The result ends in the low 16 bits of the record's code, 0x2345 out of 0x12345, under a
    // different base from the 0x29B0000 of the library codes.
    EXPECT_EQ(d.Code(), 0x2942345u);
  }
}

// A connection record carries a structure in data, from which the detail gains the addr and
// session fields. They are listed after function and path and before $module.
TEST(Strata3ToCommonError, ConnectionRecordNamesAddressAndSession) {
  ar_connection_record conn;
  std::memset(&conn, 0, sizeof conn);
  conn.address.family = AF_INET;
  conn.address.port = 44445;
  const unsigned char ip[4] = {127, 0, 0, 1};
  std::memcpy(conn.address.addr, ip, 4);
  // Multiplying by 17 repeats the hex digit, so byte 1 is 0x11 and byte 10 is 0xaa. The session
  // text then shows at once if a byte is missing or out of order.
  for (int i = 0; i < 16; ++i) conn.session[i] = static_cast<uint8_t>(i * 17);
  static_assert(sizeof conn == 48);
  ar_error r = Record(AR_ERROR_KIND_CONNECTION, -5017, "reset");
  r.data = &conn;
  r.size = sizeof conn;
  Common::Error d = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -5017, "p", &r).Cause();
  EXPECT_EQ(d.Code(), 0x29B0000u + 5017);
  char expected[64];
  // The expected text comes from the runtime's own formatter, so the test does not fix how an
  // address is written. The assertion stops the test if nothing was formatted.
  ASSERT_GT(pylon_format_netaddr(&conn.address, expected, sizeof expected), 0);
  EXPECT_STREQ(d.GetAString("addr"), expected);
  EXPECT_STREQ(d.GetAString("session"), "00112233445566778899aabbccddeeff");
  EXPECT_STREQ(d.GetFieldList(), "function,path,addr,session,$module");

  // One byte short of the 48 asserted above. The size decides whether data is read as a
  // connection, so the two extra fields must go while the message stays.
  r.size = 47;  // another shape of data: texts only
  d = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -5017, "p", &r).Cause();
  EXPECT_STREQ(d.GetFieldList(), "function,path,$module");
  EXPECT_EQ(Narrow(d.Text()), "reset");
}

// Only a marker that follows a space, has a closing brace and holds valid base64 of a real error
// is cut out, together with that space, and becomes the detail's cause. The other four cases break
// one condition each: a stray "!", no closing brace, a success value, no space before the marker.
// They must leave the message unchanged and add no cause.
TEST(Strata3ToCommonError, EmbeddedErrorIsTakenOutOfTheMessageOnlyWhenWhole) {
  const std::string canceled = Base64Of(Common::Error(COMMON_LINE_TAG, 0x4000F, "stopped"));
  const std::string success = Base64Of(Common::Error());
  struct Case {
    std::string message;
    const char* text;  // the detail's text
    unsigned int cause;
  } cases[] = {
      {"Upload failed. Common::Error{" + canceled + "} at 3", "Upload failed. at 3", 0x4000F},
      {"Upload failed. Common::Error{" + canceled + "}", "Upload failed.", 0x4000F},
      {"Upload failed. Common::Error{" + canceled + "!}", nullptr, 0},
      {"Upload failed. Common::Error{" + canceled, nullptr, 0},
      {"Upload failed. Common::Error{" + success + "}", nullptr, 0},
      {"Upload failed.Common::Error{" + canceled + "}", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ar_error r = Record(AR_ERROR_KIND_MESSAGE, -6, c.message.c_str());
    Common::Error d = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -6, "p", &r).Cause();
    // The detail of a plain message has this fixed code, not one built from the record's -6.
    EXPECT_EQ(d.Code(), 0x29BFFFFu);
    EXPECT_EQ(Narrow(d.Text()), c.text ? std::string(c.text) : c.message);
    EXPECT_EQ(d.Cause().Code(), c.cause);
  }
}

// Every row must give the file-layer error outside and the library's detail as its cause, so the
// original code is never lost. For -300, which is 0x12C, that is 0x4001D over 0x29B012C.
TEST(Strata3CreateError, TableErrorsWrapTheDetail) {
  struct Row {
    int code;
    unsigned int error;
    const TextFromMessageFile& text;
  } rows[] = {
      {-5099, 0x4001F, TEXT_FILE_INVALID_USAGE},
      {-5023, 0x4000D, TEXT_FILE_CORRUPTED},
      {-5003, 0x4000D, TEXT_FILE_CORRUPTED},
      {-5022, 0x40011, TEXT_FILE_NOT_FOUND},
      {-5001, 0x40011, TEXT_FILE_NOT_FOUND},
      {-5020, 0x7001F, TEXT_RESERR_UnsupportedImageVersion},
      {-5017, 0x40015, TEXT_FILE_NETWORK_ERROR},
      {-5016, 0x40016, TEXT_FILE_NETWORK_TIMEOUT},
      {-5014, 0x4002F, TEXT_FILE_INVALID_PASSWORD},
      {-5012, 0x4000F, TEXT_FILE_CANCELED},
      {-5009, 0x40006, TEXT_FILE_OUT_OF_MEMORY},
      {-5007, 0x4000C, TEXT_FILE_READONLY},
      {-5006, 0x40004, TEXT_FILE_DISK_FULL},
      {-5004, 0x4000E, TEXT_FILE_UNSUPPORTED},
      {-5002, 0x40014, TEXT_FILE_ACCESS_DENIED},
      {-1, 0x40006, TEXT_FILE_OUT_OF_MEMORY},
      {-3, 0x4002F, TEXT_FILE_INVALID_PASSWORD},
      {-4, 0x40015, TEXT_FILE_NETWORK_ERROR},
      {-10, 0x40015, TEXT_FILE_NETWORK_ERROR},
      {-5, 0x40004, TEXT_FILE_DISK_FULL},
      {-8, 0x40011, TEXT_FILE_NOT_FOUND},
      {-75, 0x40011, TEXT_FILE_NOT_FOUND},
      {-9, 0x40010, TEXT_FILE_DEVICE_BUSY},
      {-11, 0x40016, TEXT_FILE_NETWORK_TIMEOUT},
      {-12, 0x40016, TEXT_FILE_NETWORK_TIMEOUT},
      {-13, 0x40016, TEXT_FILE_NETWORK_TIMEOUT},
      {-14, 0x40016, TEXT_FILE_NETWORK_TIMEOUT},
      {-18, 0x4000F, TEXT_FILE_CANCELED},
      {-19, 0x4000F, TEXT_FILE_CANCELED},
      {-20, 0x40017, TEXT_FILE_LOCK_ERROR},
      {-21, 0x40017, TEXT_FILE_LOCK_ERROR},
      {-22, 0x40017, TEXT_FILE_LOCK_ERROR},
      {-81, 0x40017, TEXT_FILE_LOCK_ERROR},
      {-82, 0x40017, TEXT_FILE_LOCK_ERROR},
      {-83, 0x40017, TEXT_FILE_LOCK_ERROR},
      {-23, 0x4001F, TEXT_FILE_INVALID_USAGE},
      {-24, 0x4001F, TEXT_FILE_INVALID_USAGE},
      {-25, 0x4001F, TEXT_FILE_INVALID_USAGE},
      {-30, 0x4001F, TEXT_FILE_INVALID_USAGE},
      {-34, 0x4000B, TEXT_FILE_NOT_READY},
      {-40, 0x4000B, TEXT_FILE_NOT_READY},
      {-36, 0x4000C, TEXT_FILE_READONLY},
      {-37, 0x40014, TEXT_FILE_ACCESS_DENIED},
      {-51, 0x40014, TEXT_FILE_ACCESS_DENIED},
      {-38, 0x4000E, TEXT_FILE_UNSUPPORTED},
      {-70, 0x40013, TEXT_FILE_ALREADY_EXIST},
      {-300, 0x4001D, TEXT_FILE_BLQUOTA_VIOLATION},
      {-301, 0x4001D, TEXT_FILE_BLQUOTA_VIOLATION},
      {-401, 0x40014, TEXT_ERROR_SSL_CERTIFICATE_REVOKED},
      {-402, 0x40014, TEXT_ERROR_SSL_CERTIFICATE_EXPIRED},
      {-403, 0x40014, TEXT_ERROR_SSL_UNKNOWN_CA},
      {-404, 0x40014, TEXT_ERROR_SSL_CERTIFICATE_REJECTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    Common::Error e = Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_open", row.code, "/a", nullptr);
    EXPECT_EQ(e.Code(), row.error);
    // The code alone does not identify a row: -401 to -404 all share 0x40014 with the
    // access-denied rows and differ only in their texts.
    EXPECT_EQ(e.Text(), Common::String(GetTextFromMessageFile(row.text)));
    EXPECT_EQ(e.Cause().Code(), 0x29B0000u + (static_cast<unsigned>(-row.code) & 0xFFFF));
    EXPECT_STREQ(e.Cause().GetAString("function"), "quarry_file_open");
  }
  // The loop looks up both sides in the same message table, so it would not notice a wrong text
  // there. One literal sentence pins the real wording.
  Common::Error notFound = Strata3::CreateError(COMMON_LINE_TAG, "f", -8, nullptr, nullptr);
  EXPECT_EQ(Narrow(notFound.Text()), "The specified file does not exist.");
}

// These codes have no row, so the detail itself is the result and nothing is wrapped around it.
// Both runtime and archive codes are covered.
TEST(Strata3CreateError, CodesOutsideTheTablesGiveTheDetailAlone) {
  for (int code : {-2, -6, -7, -15, -16, -17, -5005, -5008}) {
    SCOPED_TRACE(code);
    Common::Error e = Strata3::CreateError(COMMON_LINE_TAG, "f", code, nullptr, nullptr);
    EXPECT_EQ(e.Code(), 0x29B0000u + static_cast<unsigned>(-code));
    EXPECT_TRUE(e.Cause().IsSuccess());
  }
  EXPECT_TRUE(Strata3::CreateError(COMMON_LINE_TAG, "f", 0, nullptr, nullptr).IsSuccess());
}

// A runtime code anywhere in the chain wins over a table row: 0x40016 over the detail of -9 gives
// -9, not a timeout code. Failing that, the first error with a row decides, so 0x40001, which has
// none, lets its cause 0x4001D give -300. With neither, the answer is -6. The last case has the
// detail base with a zero code, which must also end as -6, since 0 would report success.
TEST(Strata3GetPylonError, WalksForALibraryCodeThenForATableError) {
  struct Case {
    Common::Error error;
    int expected;
  } cases[] = {
      {Common::Error(), 0},
      {Strata3::CreateError(COMMON_LINE_TAG, "f", -4, nullptr, nullptr), -4},
      {Strata3::CreateError(COMMON_LINE_TAG, "f", -5017, nullptr, nullptr), -4},  // archive detail: table
      {Common::Error(COMMON_LINE_TAG, 0x40011), -8},
      {Common::Error(COMMON_LINE_TAG, 0x4002D), -8},
      {Common::Error(COMMON_LINE_TAG, 0x40001), -6},
      {Common::Error(COMMON_LINE_TAG, 0x40001).AddSuberror(Common::Error(COMMON_LINE_TAG, 0x4001D)), -300},
      {Common::Error(COMMON_LINE_TAG, 0x40016)
           .AddSuberror(Strata3::ToCommonError(COMMON_LINE_TAG, "f", -9, nullptr, nullptr)),
       -9},
      {Common::Error(COMMON_LINE_TAG, 0x29B0000), -6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.Code());
    EXPECT_EQ(Strata3::GetPylonError(c.error, nullptr), c.expected);
  }
}

// Several runtime codes can share one file-layer error, so the way back has to settle on one: both
// -18 and -19 become 0x4000F, and 0x4000F becomes -19.
TEST(Strata3GetPylonError, FillsAnEmptyRecordWithTheFlatErrorOnly) {
  Common::Error error(COMMON_LINE_TAG, 0x4000F, "stopped by the user");
  ar_error r;
  std::memset(&r, 0, sizeof r);
  EXPECT_EQ(Strata3::GetPylonError(error, &r), -19);
  EXPECT_EQ(r.kind, AR_ERROR_KIND_FLAT);
  // The record keeps the error's own code, not the runtime code that the function returned.
  EXPECT_EQ(r.code, 0x4000F);
  ASSERT_NE(r.data, nullptr);
  Common::Error back = Common::Error::Deserialize(static_cast<const char*>(r.data), r.size);
  EXPECT_EQ(back.Code(), 0x4000Fu);
  EXPECT_EQ(back.Text(), error.Text());
  // Round trip through the record: the detail's cause is the error that was sent.
  Common::Error again = Strata3::ToCommonError(COMMON_LINE_TAG, "f", -19, nullptr, &r);
  EXPECT_EQ(again.Cause().Code(), 0x4000Fu);
  // The bytes are in runtime memory and belong to the caller by now, so the runtime's own free
  // releases them. This must come after the last conversion that reads the record.
  __pylon_free(const_cast<void*>(r.data));

  // A record that already has a code is left byte for byte as it was, so the first error is not
  // replaced by a later one. The return value does not depend on this.
  ar_error set = Record(AR_ERROR_KIND_POSIX, 2, "first");
  const ar_error before = set;
  EXPECT_EQ(Strata3::GetPylonError(error, &set), -19);
  EXPECT_EQ(std::memcmp(&set, &before, sizeof set), 0);
  // Success writes nothing either, even into an empty record, so there is nothing to free here.
  ar_error untouched;
  std::memset(&untouched, 0, sizeof untouched);
  EXPECT_EQ(Strata3::GetPylonError(Common::Error(), &untouched), 0);
  EXPECT_EQ(untouched.data, nullptr);
}

// An unknown name gives 0 or a null pointer, unlike a known field given a null text, which reads
// as empty. $module is present although no argument named it.
TEST(Strata3DetailedErrors, CodeZeroIsSuccessAndOtherNamesGetDefaults) {
  EXPECT_TRUE(DetailedError2(COMMON_LINE_TAG, 0, nullptr, "f", nullptr).IsSuccess());
  Common::Error e = DetailedError3(COMMON_LINE_TAG, 0x29B0001, nullptr, "f", nullptr, 9);
  EXPECT_EQ(e.GetNumber("other"), 0u);
  EXPECT_EQ(e.GetAString("other"), nullptr);
  EXPECT_EQ(e.GetWString("other"), nullptr);
  EXPECT_NE(e.GetAString("$module"), nullptr);
  // A copy made to change the cause keeps the fields.
  Common::Error shared = e;
  e.AddSuberror(Common::Error(COMMON_LINE_TAG, 0x40001));
  EXPECT_EQ(e.GetNumber("code"), 9u);
  EXPECT_STREQ(e.GetAString("function"), "f");
  // The copy was taken before the cause was added, so it must stay without one: changing one error
  // must not reach another that was copied from it.
  EXPECT_TRUE(shared.Cause().IsSuccess());
}

}  // namespace
