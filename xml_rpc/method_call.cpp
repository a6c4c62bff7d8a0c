/*
 * Turns an action and its parameters into the signed XML request text. Parameters are reduced to
 * UTF-8 values when they are built, or to the MD5 of those values, and kept in a set ordered by
 * name. PrepareRpcRequestUtf8 walks that set once, so the signature and the Data element see the
 * same values in the same order. CallAsXml reads the secret, passes it to that function, wipes its
 * own copy and returns the text as UTF-16.
 */
#include "xml_rpc/method_call.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "xml_rpc/request_poster.h"
#include "xml_rpc/sign_secret.h"

namespace Ostro::Rpc {

namespace {

const char XML_REQUEST_HEADER[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE RequestRPC>\n";
const char XML_REQUEST_FOOTER[] = "</RequestRPC>\n";
const char RPC_SING_FIELDS_DELIMITER[] = "#";

std::string Entry(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">\n";
}

// Element text needs only & and < escaped; the quote is escaped as well, while > and ' pass
// through. So a<b>"c" becomes a&lt;b>&quot;c&quot;. The 16 is spare room for growth, not a limit.
std::string Escape(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 16);
  for (char c : value) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string GetMD5Hash(const std::string& text) {
  constexpr int kDigestBytes = 16;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // MD5 is what the service's signature and password digest are defined with.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != kDigestBytes) {
    throw std::bad_alloc();  // the digest cannot fail but for lack of memory
  }
  static const char hex[] = "0123456789abcdef";
  std::string out(2 * kDigestBytes, '0');
  for (int i = 0; i < kDigestBytes; ++i) {
    // High nibble first and always two digits, so byte 0x0A gives "0a" and the result keeps its 32
    // characters.
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}

Common::String ConvertUtf8String(const std::string& text) {
  Common::String out;
  (void)Common::ConvertFromUtf8(out, text.c_str(), std::strlen(text.c_str()));
  return out;
}

MethodCallParam::MethodCallParam(const std::string& name, const Common::String& value, ParameterSendingType type)
    : name_(name) {
  // Ill-formed UTF-16 goes out with replacement characters; the flag adds nothing here.
  (void)Common::ConvertToUtf8(value_, value.c_str(), static_cast<size_t>(-1));
  // The hash is taken after the conversion, over UTF-8 bytes, so a UTF-16 value and the same text
  // given as UTF-8 have one digest.
  if (type == SendMd5Hash) value_ = GetMD5Hash(value_);
}

MethodCallParam::MethodCallParam(const std::string& name, const std::string& value, ParameterSendingType type)
    : name_(name), value_(type == SendMd5Hash ? GetMD5Hash(value) : value) {}

std::string MethodCallParam::XmlEntry() const { return Entry(name_, Escape(value_)); }
std::string MethodCallParam::XmlEntryRaw() const { return Entry(name_, value_); }

bool MethodCallParam::operator<(const MethodCallParam& other) const {
  // std::string compares through char_traits<char>, which compares as unsigned char.
  return name_ < other.name_;
}

MethodCall::MethodCall(const std::string& action, XmlRpcVersion version)
    : action_(action), poster_(std::make_shared<MethodCallRpcRequestPoster>()), version_(version) {}

MethodCall::~MethodCall() = default;

// The test sees the value after any hashing: an empty value sent as SendMd5Hash has become a
// 32-character digest and is kept.
void MethodCall::AddParam(const MethodCallParam& param) {
  if (param.GetValue().empty()) return;
  params_.insert(param);
}

std::string PrepareRpcRequestUtf8(const std::string& action, const MethodCallParams& params, XmlRpcVersion version,
                                  EmptyParamsBehavior behavior, const std::string& secret) {
  // With values v1 and v2 the signed text is secret#action#v1#v2. Names are not part of it, and
  // values enter unescaped, unlike in the Data entries.
  std::string signed_text = secret + RPC_SING_FIELDS_DELIMITER + action;
  std::string data;
  for (const MethodCallParam& p : params) {
    signed_text += RPC_SING_FIELDS_DELIMITER;
    signed_text += p.GetValue();
    data += p.XmlEntry();
  }
  std::string text = XML_REQUEST_HEADER;
  // Every value but Version30 gives the 1.1 root.
  text += version == Version30 ? "<RequestRPC version=\"3.0\">\n" : "<RequestRPC version=\"1.1\">\n";
  text += MethodCallParam("Action", action, SendPlain).XmlEntry();
  text += MethodCallParam("Sign", GetMD5Hash(signed_text), SendPlain).XmlEntry();
  // The signed text holds the secret: it goes before it leaves this function.
  OPENSSL_cleanse(signed_text.data(), signed_text.size());
  if (!(behavior == OmitEmptyData && params.empty())) {
    // The entries in data are escaped already; escaping them again would turn their own tags into
    // text. Without parameters, AlwaysWriteData still writes an empty Data element.
    text += MethodCallParam("Data", data, SendPlain).XmlEntryRaw();
  }
  text += XML_REQUEST_FOOTER;
  return text;
}

Common::String MethodCall::CallAsXml(EmptyParamsBehavior behavior) const {
  Common::String out;
  std::string secret = ReadSignSecret();
  const std::string text = PrepareRpcRequestUtf8(action_, params_, version_, behavior, secret);
  // The secret is needed only until the signature exists; the finished text carries just its
  // digest.
  OPENSSL_cleanse(secret.data(), secret.size());
  (void)Common::ConvertFromUtf8(out, text.c_str(), text.size());
  return out;
}

}  // namespace Ostro::Rpc
