/*
 * Signs with a generated RSA key loaded from both PEM encodings and checks the result with
 * OpenSSL's own verification, then checks the error texts for input that holds no RSA private key.
 */
#include "sentrel/rsax/rsax.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testpeers/pki/pki.h"

namespace sentrel::rsax {
namespace {

using testpeers::pki::Key;

bool Verifies(const Key& k, std::string_view msg, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No padding is set because PKCS #1 v1.5 is OpenSSL's default for RSA keys, the same that Sign
  // selects.
  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get());
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

TEST(RsaxTest, SignsWithPkcs8AndPkcs1Keys) {
  Key k = Key::Rsa(2048);
  for (const std::string& pem : {k.PrivatePkcs8Pem(), k.PrivatePkcs1Pem()}) {
    auto s = CreateSigner(pem);
    ASSERT_TRUE(s) << s.error().Text();
    auto sig = (*s)->Sign("monitoring:ff");
    ASSERT_TRUE(sig);
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_TRUE(Verifies(k, "monitoring:ff", *sig));
    EXPECT_FALSE(Verifies(k, "monitoring:fe", *sig));
  }
}

TEST(RsaxTest, RefusesWhatIsNotAnRsaPrivateKey) {
  auto ca = testpeers::pki::MakeCA("ca");
  // Each case stops at a later step than a plain empty input: text without PEM fails to decode,
  // the EC key parses but has the wrong type, and the certificate decodes as PEM but is no key.
  struct Case {
    std::string pem;
    std::string text;
  } cases[] = {
      {"", "rsax: cannot create signer: the key is empty"},
      {"no pem here", "rsax: cannot create signer: failed to decode private key"},
      {Key::Ec().PrivatePkcs8Pem(), "rsax: cannot create signer: invalid private key"},
      {ca.pem, "rsax: cannot create signer: rsax: cannot parse der: "},
  };
  for (const auto& c : cases) {
    auto s = CreateSigner(c.pem);
    ASSERT_FALSE(s);
    // Only the beginning is compared, since the certificate case ends with OpenSSL's own error
    // text.
    EXPECT_EQ(s.error().Text().substr(0, c.text.size()), c.text);
  }
  EXPECT_EQ(ParsePrivateDER("").error().Text(), "rsax: empty der");
}

}  // namespace
}  // namespace sentrel::rsax
