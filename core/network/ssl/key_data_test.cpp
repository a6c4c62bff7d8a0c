/*
 * Checks key blobs, key type mapping, hex output, OpenSSL error chaining and the BIO over a file.
 * Each test stands alone, but the error test works on OpenSSL's per-thread error queue, so it
 * empties that queue first and expects it to be empty again after the chaining.
 */
#include "core/network/ssl/key_data.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "core/file/memory_file.h"

namespace Network {
namespace {

TEST(KeyData, BlobIsTypeThenBytes) {
  const std::unique_ptr<KeyData> key = KeyData::CreateFromRawData({0x30, 0x01, 0x02}, KeyData::RSA);
  ASSERT_TRUE(key);
  std::vector<unsigned char> out;
  EXPECT_TRUE(key->GetData(out));
  EXPECT_EQ(out, (std::vector<unsigned char>{0x30, 0x01, 0x02}));
  EXPECT_EQ(key->GetAlgorithm(), KeyData::RSA);
  // Serialize replaces what the vector held: the three bytes from GetData do not remain. The type
  // comes first as four bytes, lowest first, so RSA gives 1, 0, 0, 0.
  key->Serialize(out);
  EXPECT_EQ(out, (std::vector<unsigned char>{1, 0, 0, 0, 0x30, 0x01, 0x02}));
  EXPECT_FALSE(KeyData::CreateFromRawData({}, KeyData::RSA));
}

// The mapping is not symmetric: RSA2 goes to EVP_PKEY_RSA, but EVP_PKEY_RSA comes back as RSA.
TEST(KeyData, KeyTypeMapping) {
  EXPECT_EQ(KeyType2EVP(KeyData::RSA2), EVP_PKEY_RSA);
  EXPECT_EQ(KeyType2EVP(KeyData::DSA2), EVP_PKEY_DSA);
  EXPECT_EQ(EVP2KeyType(EVP_PKEY_RSA), KeyData::RSA);
  EXPECT_EQ(EVP2KeyType(EVP_PKEY_EC), KeyData::EC);
  for (uint32_t bad : {0u, 7u}) {
    try {
      (void)KeyType2EVP(static_cast<KeyData::KeyType>(bad));
      ADD_FAILURE() << bad;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), kUnknownKeyTypeError);
    }
  }
  EXPECT_THROW((void)EVP2KeyType(912), Common::Error);
}

TEST(KeyData, ByteToStrWritesUpperCaseHex) {
  const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
  // Two digits for each of three bytes plus the terminating zero make seven.
  char out[7];
  ByteToStr(3, bytes, out);
  EXPECT_STREQ(out, "00ABFF");
}

TEST(KeyData, SslErrorChainsOldestFirst) {
  ERR_clear_error();
  EXPECT_TRUE(GetSslErrors("X").IsSuccess());
  ERR_put_error(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE, "first.c", 11);
  ERR_put_error(ERR_LIB_ASN1, 0, ASN1_R_TOO_LONG, "second.c", 22);
  // The given error stays outermost with its own code. The oldest queue entry becomes its direct
  // cause and the newer one the cause of that.
  const Common::Error chained = RaiseSslError(Common::Error(COMMON_LINE_TAG, 0x303EB));
  EXPECT_EQ(chained.Code(), 0x303EBu);
  const Common::Error first = chained.Cause();
  ASSERT_EQ(first.Code(), kSslErrorsCode);
  EXPECT_STREQ(first.GetAString("File"), "first.c");
  EXPECT_EQ(first.GetNumber("Line"), 11u);
  const Common::Error second = first.Cause();
  ASSERT_EQ(second.Code(), kSslErrorsCode);
  EXPECT_STREQ(second.GetAString("File"), "second.c");
  EXPECT_TRUE(second.Cause().IsSuccess());
  EXPECT_EQ(ERR_peek_error(), 0u);
  // An empty queue leaves the error without a cause.
  EXPECT_TRUE(RaiseSslError(chained).Cause().IsSuccess());

  ERR_put_error(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE, "f.c", 1);
  const Common::Error one = GetSslErrors("X");
  char line[120];
  // OpenSSL formats the expected line itself, so the test does not depend on the wording of its
  // messages.
  ERR_error_string_n(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE), line, sizeof line);
  EXPECT_EQ(Common::ToStdString(one.Text()), std::string("X: \n") + line + "\n");
  EXPECT_EQ(one.Code(), kSslErrorsCode);
}

TEST(KeyData, FileBioReadsLineByLineAndSeeks) {
  const std::string text = "-----BEGIN X-----\nabcdefghijklmnopqrstuvwxyz0123\nend\n";
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  size_t written = 0;
  file->Write(text.data(), text.size(), written);
  file->Rewind();
  std::shared_ptr<BIO> bio = File2Bio(file.get());
  ASSERT_TRUE(bio);
  char buffer[64];
  // Seventeen characters and the newline, which BIO_gets keeps, make 18.
  EXPECT_EQ(BIO_gets(bio.get(), buffer, sizeof buffer), 18);
  EXPECT_STREQ(buffer, "-----BEGIN X-----\n");
  EXPECT_EQ(BIO_tell(bio.get()), 18);
  // A short buffer gives its size less one, and the rest stays for the next read.
  EXPECT_EQ(BIO_gets(bio.get(), buffer, 10), 9);
  EXPECT_STREQ(buffer, "abcdefghi");
  // 18 bytes of the first line plus the 9 just read.
  EXPECT_EQ(BIO_tell(bio.get()), 27);
  EXPECT_EQ(BIO_seek(bio.get(), 0), 0);
  EXPECT_EQ(BIO_read(bio.get(), buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "-----");
}

}  // namespace
}  // namespace Network
