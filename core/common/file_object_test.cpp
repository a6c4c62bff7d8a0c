/*
 * Checks the stored-error protocol with small derived objects: a failure stays until GetError
 * takes it, a later failure does not replace it, and the exact Read reports a short count through
 * the same stored error.
 */
#include "core/common/file_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/common/i_file.h"

namespace {

struct Plain : file_object {};

// The default IOCTL ignores the request and the type is incomplete here, so raw storage is enough
// to form a reference.
ioctl_argument& AnyRequest() {
  static char storage[8];
  return *reinterpret_cast<ioctl_argument*>(storage);
}

TEST(FileObject, StoredErrorLifecycle) {
  Plain object;
  EXPECT_TRUE(object.GetError().IsSuccess());
  object.IOCTL(AnyRequest());
  EXPECT_TRUE(object.HasError());
  const Common::Error error = object.GetError();
  EXPECT_EQ(error.Code(), 0x4000Eu);
  EXPECT_EQ(Common::ToStdString(error.Text()), "The operation is not supported.");
  EXPECT_STREQ(error.Tag().function, "IOCTL");
  EXPECT_NE(std::strstr(error.Tag().file, "file_object.cpp"), nullptr);
  EXPECT_TRUE(object.GetError().IsSuccess());
}

TEST(FileObject, IoctlKeepsAPendingError) {
  // A derived type is needed because m_error is protected.
  struct Failing : file_object {
    void Fail() { m_error = Common::Error({1, nullptr, nullptr, 0}, 0x40005); }
  } object;
  object.Fail();
  object.IOCTL(AnyRequest());
  EXPECT_EQ(object.GetError().Code(), 0x40005u);
}

// A file of a few bytes delivered in pieces, as the readers see files.
class Bytes : public i_file {
 public:
  using i_file::Read;
  explicit Bytes(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  void Read(void* buffer, size_t size, size_t& read) override {
    // The smallest of request, piece and remainder: with abcdef and a piece of 4, a request for 4
    // after 3 bytes gives min(4, 4, 3) = 3, and at the end of the data it gives 0.
    read = std::min({size, piece_, data_.size() - offset_});
    std::memcpy(buffer, data_.data() + offset_, read);
    offset_ += read;
  }
  void Fail(unsigned int code) { m_error = Common::Error({1, nullptr, nullptr, 0}, code); }

 private:
  std::string data_;
  size_t piece_;
  size_t offset_ = 0;
};

TEST(InputFile, ExactReads) {
  Bytes file("abcdef", 4);
  char buffer[8] = {};
  file.Read(buffer, 3);
  EXPECT_FALSE(file.HasError());
  file.Read(buffer, 4);  // the file gives 3: the short read is recorded
  const Common::Error error = file.GetError();
  EXPECT_EQ(error.Code(), 0x40002u);
  EXPECT_EQ(Common::ToStdString(error.Text()), "The end of the file has been reached.");

  Bytes failed("abc", 8);
  failed.Fail(0x40005);
  // Three of 8 bytes arrive, which is a short read too, yet 0x40005 must not turn into 0x40002.
  failed.Read(buffer, 8);
  EXPECT_EQ(failed.GetError().Code(), 0x40005u);  // a pending error is kept
}

}  // namespace
