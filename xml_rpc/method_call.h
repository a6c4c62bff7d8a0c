#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/common/string.h"

namespace Common {
class Uri;
}

// The signed XML request of the account web service: an action, its parameters in name order
// and a signature over the shared secret, the action and the values.
namespace Ostro::Rpc {

enum ParameterSendingType : int32_t { SendPlain = 0, SendMd5Hash = 1 };
enum XmlRpcVersion : int32_t { Version11 = 0, Version30 = 1 };
enum EmptyParamsBehavior : int32_t { AlwaysWriteData = 0, OmitEmptyData = 1 };

class MethodCallParam {
 public:
  // The UTF-16 value is sent as UTF-8 (up to its first NUL).
  MethodCallParam(const std::string& name, const Common::String& value, ParameterSendingType type);
  MethodCallParam(const std::string& name, const std::string& value, ParameterSendingType type);

  const std::string& GetName() const { return name_; }
  std::string GetValue() const { return value_; }
  // "<name>escaped value</name>\n".
  std::string XmlEntry() const;
  // The same with the value as it is (it is already made of escaped entries).
  std::string XmlEntryRaw() const;
  // Names only, byte-wise: two parameters of one name are equal.
  bool operator<(const MethodCallParam& other) const;

 private:
  std::string name_;
  std::string value_;
};

using MethodCallParams = std::set<MethodCallParam>;

class MethodCallReply;
class MethodCallRpcRequestPoster;

class MethodCall {
 public:
  MethodCall(const std::string& action, XmlRpcVersion version);
  ~MethodCall();

  // An empty value is ignored; a name already present keeps its first value.
  void AddParam(const MethodCallParam& param);
  Common::String CallAsXml(EmptyParamsBehavior behavior) const;
  // Posts the request (the secret read now) and parses the reply; throws Common::Error.
  std::unique_ptr<MethodCallReply> Call(const Common::Uri& uri, const std::shared_ptr<SSL_CTX>& context) const;

  const std::string& GetAction() const { return action_; }
  const MethodCallParams& GetParams() const { return params_; }
  XmlRpcVersion GetVersion() const { return version_; }

 private:
  std::string action_;
  MethodCallParams params_;
  std::shared_ptr<MethodCallRpcRequestPoster> poster_;
  XmlRpcVersion version_;
};

// The request text, signed with secret.
std::string PrepareRpcRequestUtf8(const std::string& action, const MethodCallParams& params, XmlRpcVersion version,
                                  EmptyParamsBehavior behavior, const std::string& secret);
// The lower-case hexadecimal MD5 of the bytes: 32 characters.
std::string GetMD5Hash(const std::string& text);
// UTF-8 up to the first NUL, as UTF-16.
Common::String ConvertUtf8String(const std::string& text);

}  // namespace Ostro::Rpc
