#include "core/network/ssl/certificate_object.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "testpeers/pki/pki.h"

namespace Network {
namespace {

using testpeers::pki::Cert;
using testpeers::pki::Key;

std::vector<unsigned char> Der(X509* cert) {
  const int length = i2d_X509(cert, nullptr);
  std::vector<unsigned char> out(static_cast<size_t>(length));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

std::unique_ptr<KeyData> KeyBlob(const Key& key) {
  const int length = i2d_PrivateKey(key.get(), nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(length));
  unsigned char* p = der.data();
  i2d_PrivateKey(key.get(), &p);
  return KeyData::CreateFromRawData(der, EVP2KeyType(EVP_PKEY_get_base_id(key.get())));
}

struct Fixture : ::testing::Test {
  static void SetUpTestSuite() {
    ca = new Cert(testpeers::pki::MakeCA("Storage CA"));
    leaf = new Cert(testpeers::pki::MakeLeaf(*ca, "a b", {"a.example", "b.example"}, {}));
  }
  static void TearDownTestSuite() {
    delete leaf;
    delete ca;
  }
  static Cert* ca;
  static Cert* leaf;
  std::unique_ptr<CertificateObject> Make() {
    return std::unique_ptr<CertificateObject>(CreateCertificateObject(Der(leaf->x509.get()), *KeyBlob(leaf->key)));
  }
};
Cert* Fixture::ca = nullptr;
Cert* Fixture::leaf = nullptr;

using CertificateObjectTest = Fixture;

TEST_F(CertificateObjectTest, KeyAndCertificateComeBackAsGiven) {
  const std::unique_ptr<CertificateObject> object = Make();
  EXPECT_TRUE(object->HasPrivateKey());
  EXPECT_EQ(Common::ToStdString(object->Name()), "a b");
  EXPECT_EQ(Common::ToStdString(object->GetIssuer()), "/CN=Storage CA");
  EXPECT_FALSE(object->IsSelfSigned());
  EXPECT_TRUE(object->IsTrusted());
  EXPECT_FALSE(object->IsExpired());
  EXPECT_EQ(object->GetPublicKeyLengthBits(), 2048);
  std::vector<unsigned char> der;
  object->GetCertificate(der, DER);
  EXPECT_EQ(der, Der(leaf->x509.get()));

  const std::unique_ptr<KeyData> key(object->GetPrivateKey());
  std::vector<unsigned char> blob;
  key->Serialize(blob);
  std::vector<unsigned char> expected;
  KeyBlob(leaf->key)->Serialize(expected);
  EXPECT_EQ(blob, expected);

  std::vector<unsigned char> pem;
  object->GetCertificate(pem, PEM);
  const std::string text(pem.begin(), pem.end());
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_NE(text.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_GT(text.find("PRIVATE KEY"), text.find("END CERTIFICATE"));
  try {
    object->GetCertificate(pem, static_cast<FileType>(2));
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kCertSerializeError);
  }
  EXPECT_THROW((void)object->Path(), Common::Error);

  std::vector<unsigned char> hash(3, 7);
  EXPECT_TRUE(object->GetHash(hash));
  EXPECT_EQ(hash.size(), 20u);
}

TEST_F(CertificateObjectTest, CloneCopiesKeyButNoChain) {
  std::unique_ptr<CertificateObject> object = Make();
  object->AddExtraChainCertificate(Der(ca->x509.get()));
  object->AddExtraChainCertificate(Der(ca->x509.get()));
  std::unique_ptr<CertIterator<CertificateObject>> chain(object->GetChainOfTrust());
  int count = 0;
  for (; chain->IsValid(); chain->Next()) {
    ASSERT_NE(chain->Get(), nullptr);
    EXPECT_TRUE(chain->Get()->IsSelfSigned());
    EXPECT_FALSE(chain->Get()->HasPrivateKey());
    ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(chain->Get(), nullptr);

  const std::unique_ptr<CertificateObject> clone(object->Clone());
  EXPECT_TRUE(clone->HasPrivateKey());
  std::vector<unsigned char> a, b;
  std::unique_ptr<KeyData>(clone->GetPrivateKey())->Serialize(a);
  std::unique_ptr<KeyData>(object->GetPrivateKey())->Serialize(b);
  EXPECT_EQ(a, b);
  std::unique_ptr<CertIterator<CertificateObject>> none(clone->GetChainOfTrust());
  EXPECT_FALSE(none->IsValid());
  EXPECT_EQ(none->Get(), nullptr);
}

TEST_F(CertificateObjectTest, AltNamesInOrderAndNoneWhenOneHidesANul) {
  EXPECT_EQ(Make()->GetSubjectDnsAltNames().size(), 2u);
  EXPECT_EQ(Common::ToStdString(Make()->GetSubjectDnsAltNames()[1]), "b.example");

  X509* forged = X509_dup(leaf->x509.get());
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  for (const std::string& dns : {std::string("ok.example"), std::string("evil\0.example", 13)}) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, name);
  }
  X509_add1_ext_i2d(forged, NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE);
  GENERAL_NAMES_free(names);
  // Signing again makes OpenSSL encode the changed extensions.
  ASSERT_GT(X509_sign(forged, ca->key.get(), EVP_sha256()), 0);
  const std::unique_ptr<CertificateObject> object(CreateCertificateObject(Der(forged), *KeyBlob(leaf->key)));
  X509_free(forged);
  EXPECT_TRUE(object->GetSubjectDnsAltNames().empty());
}

TEST_F(CertificateObjectTest, DecodingFailures) {
  try {
    (void)CreateCertificateObject({1, 2, 3}, *KeyBlob(leaf->key));
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kSslErrorsCode);
    EXPECT_EQ(Common::ToStdString(e.Text()).rfind("CertDeserializer: failed restore certificate from DER data!", 0),
              0u);
  }
  std::vector<unsigned char> blob;
  KeyBlob(leaf->key)->GetData(blob);
  try {
    (void)CreateCertificateObject(Der(leaf->x509.get()),
                                  *KeyData::CreateFromRawData(blob, static_cast<KeyData::KeyType>(7)));
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kUnknownKeyTypeError);
  }
  const Key ec = Key::Ec();
  std::vector<unsigned char> ecBytes;
  KeyBlob(ec)->GetData(ecBytes);
  try {
    (void)CreateCertificateObject(Der(leaf->x509.get()), *KeyData::CreateFromRawData(ecBytes, KeyData::RSA));
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kSslErrorsCode);
    EXPECT_EQ(Common::ToStdString(e.Text()).rfind("KeyDeserializer: failed restore private key from DER data!", 0), 0u);
  }
}

struct TimeCase {
  int type;
  const char* text;
  long long seconds;  // -1: fails
};

TEST(CertificateTime, ConvertTimeOnTheGregorianCalendar) {
  const TimeCase cases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
      {V_ASN1_UTCTIME, "500101000000Z", -631152000},
      {V_ASN1_UTCTIME, "700101000000Z", 0},
      {V_ASN1_UTCTIME, "2402290000Z", 1709164800},  // no seconds given
      // 2100 is no leap year: 1 March 2100 follows 28 February.
      {V_ASN1_GENERALIZEDTIME, "21000301000000Z", 4107542400},
      {V_ASN1_GENERALIZEDTIME, "20000301000000Z", 951868800},
      {V_ASN1_UTCTIME, "4912", -1},
      {V_ASN1_UTCTIME, "491331235959Z", -1},
      {V_ASN1_UTCTIME, "49123a235959Z", -1},
      {V_ASN1_GENERALIZEDTIME, "2024010100Z", -1},
      {V_ASN1_OCTET_STRING, "491231235959Z", -1},
  };
  for (const TimeCase& c : cases) {
    ASN1_STRING* time = ASN1_STRING_type_new(c.type);
    ASN1_STRING_set(time, c.text, -1);
    if (c.seconds == -1) {
      try {
        (void)ConvertTime(time);
        ADD_FAILURE() << c.text;
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), kCertGeneralError) << c.text;
      }
    } else {
      EXPECT_EQ(ConvertTime(time), c.seconds * 1000) << c.text;
    }
    ASN1_STRING_free(time);
  }
}

}  // namespace
}  // namespace Network
