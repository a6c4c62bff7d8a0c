/*
 * Checks the translation of error numbers, the field names of path errors and their behaviour when
 * a shared error is changed. A helper plants a number in errno and calls the converter at once, so
 * no system call has to fail for real.
 */
#include "core/file/unix/posix_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/file/testing/test_support.h"
#include "core/file/unix/posix_file.h"

namespace {

using FileTest::Narrow;

Common::Error Convert(int error_number, unsigned code, const char* p1 = nullptr, const char* p2 = nullptr) {
  errno = error_number;
  return posix_base_file::ConvertErrorCode(COMMON_LINE_TAG, code, FileErrors::TextOf(code), p1, p2);
}

TEST(PosixErrors, ErrorNumbersMapToFileCodes) {
  struct Row {
    int error_number;
    unsigned given;
    unsigned expected;
  } rows[] = {
      {EPERM, FileErrors::kOpen, FileErrors::kAccessDenied},
      {EACCES, FileErrors::kOpen, FileErrors::kAccessDenied},
      {ETXTBSY, FileErrors::kWrite, FileErrors::kAccessDenied},
      {EACCES, FileErrors::kLock, FileErrors::kLock},  // a refused lock stays one
      {EAGAIN, FileErrors::kLock, FileErrors::kLock},  // not in the table
      {ENOENT, FileErrors::kOpen, FileErrors::kNotFound},
      {ENOMEM, FileErrors::kRead, FileErrors::kOutOfMemory},
      {EBUSY, FileErrors::kOpen, FileErrors::kNotReady},
      {ENODEV, FileErrors::kOpen, FileErrors::kNotReady},
      {EEXIST, FileErrors::kCreate, FileErrors::kAlreadyExists},
      {ENOSPC, FileErrors::kWrite, FileErrors::kDiskFull},
      {EROFS, FileErrors::kWrite, FileErrors::kReadOnly},
      {EOPNOTSUPP, FileErrors::kWrite, FileErrors::kUnsupported},
      {EIO, FileErrors::kRead, FileErrors::kRead},
      {EISDIR, FileErrors::kOpen, FileErrors::kOpen},
  };
  // Each row looks at two layers: the head must have the translated code and its text, while the
  // cause still holds the untranslated number.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::strerror(row.error_number));
    Common::Error e = Convert(row.error_number, row.given);
    EXPECT_EQ(e.Code(), row.expected);
    EXPECT_EQ(Narrow(e.Text().c_str()), Narrow(FileErrors::TextOf(row.expected)));
    Common::Error cause = e.Cause();
    EXPECT_EQ(cause.Code(), Common::kPlatformErrorCode);
    EXPECT_EQ(cause.GetNumber("code"), static_cast<unsigned>(row.error_number));
  }
}

TEST(PosixErrors, PathFieldsFollowTheNumberOfPathsGiven) {
  Common::Error one = Convert(ENOENT, FileErrors::kOpen, "/a/b");
  EXPECT_EQ(one.Code(), FileErrors::kNotFound);
  EXPECT_STREQ(one.GetAString("path"), "/a/b");
  EXPECT_STREQ(one.GetFieldList(), "path,$module");
  EXPECT_NE(one.GetAString("$module"), nullptr);

  // EXDEV is not in the translation table, so the given rename code stays, yet both paths are
  // attached.
  Common::Error two = Convert(EXDEV, FileErrors::kRename, "/old", "/new");
  EXPECT_EQ(two.Code(), FileErrors::kRename);
  EXPECT_STREQ(two.GetAString("path1"), "/old");
  EXPECT_STREQ(two.GetAString("path2"), "/new");
  // The two-path kind does not know the name "path", so the question ends at the default getter.
  EXPECT_EQ(two.GetAString("path"), nullptr);
  EXPECT_STREQ(two.GetFieldList(), "path1,path2,$module");

  // Without a path the converter makes a plain error, but the platform cause is added all the
  // same.
  Common::Error none = Convert(EIO, FileErrors::kRead);
  EXPECT_EQ(none.GetAString("path"), nullptr);
  EXPECT_EQ(none.Cause().Code(), Common::kPlatformErrorCode);
}

TEST(PosixErrors, PathErrorsSurviveCopyOnWrite) {
  // Made directly rather than through the converter, so that it starts without a cause and the one
  // added to b can be told apart.
  Common::Error a = PosixFileError(COMMON_LINE_TAG, FileErrors::kOpen, FileErrors::TextOf(FileErrors::kOpen), "/x/y");
  Common::Error b = a;  // shared head: adding a cause must copy it, fields included
  b.AddPosixError(EIO);
  EXPECT_NE(a.Data(), b.Data());
  EXPECT_STREQ(b.GetAString("path"), "/x/y");
  EXPECT_EQ(Narrow(b.Text().c_str()), "Error occurred while opening the file.");
  // The cause went into b's own copy; a must not have gained it.
  EXPECT_TRUE(a.Cause().IsSuccess());
  // Code 0 gives success although a path is passed.
  EXPECT_TRUE(PosixFileError(COMMON_LINE_TAG, 0, nullptr, "/p").IsSuccess());
}

}  // namespace
