// The JSON records of the local agent's drive API: a pending password request and the API's
// error object. Their texts are UTF-16; every field is read as a scalar (a string as it is, a
// number in its decimal form, a boolean as "true" or "false", null or missing as empty).
#pragma once

#include <json/value.h>

#include <string>

#include "core/common/string.h"

namespace ZentrikDriveRestClient {

// Where the drive API lies on the agent.
inline constexpr const char* RootUri = "/api/tandrel";

// The longest reply the drive client reads; the agent's lists are far shorter.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// The reply text parsed as JSON, bounded in size and depth; false when it is no JSON.
[[nodiscard]] bool ParseJson(const std::string& text, Json::Value& out);

Common::String ConvertUtf8String(const std::string& text);

class Object {
 public:
  virtual ~Object() = default;
  virtual Json::Value asJsonValue() const = 0;
  // This object filled from the text, or null (the object unchanged) when the text is no
  // JSON or holds no readable record.
  virtual Object* fromJson(const std::string& text);
  // False when the value is neither null nor an object, or a field holds an array or an
  // object; the fields read so far keep their new values.
  [[nodiscard]] virtual bool fromJsonValue(const Json::Value& value) = 0;
  // The styled JSON text of asJsonValue.
  virtual Common::String asJsonString() const;

 protected:
  [[nodiscard]] static bool setScalarValue(Common::String& member, const Json::Value& object, const char* key);
  static void setScalarJsonValue(Json::Value& object, const char* key, const Common::String& value);
};

class PasswordRequest : public Object {
 public:
  Json::Value asJsonValue() const override;
  [[nodiscard]] bool fromJsonValue(const Json::Value& value) override;
  Common::String getArchiveName() const { return archiveName_; }
  Common::String getRequestId() const { return requestId_; }

 private:
  Common::String archiveName_;
  Common::String requestId_;
};

// Thrown by value by the drive client; default-constructed it stands for "no details".
class Error : public Object {
 public:
  Json::Value asJsonValue() const override;
  [[nodiscard]] bool fromJsonValue(const Json::Value& value) override;
  Common::String getDomain() const { return domain_; }
  Common::String getReason() const { return reason_; }
  Common::String getSerCode() const { return serCode_; }

 private:
  Common::String domain_;
  Common::String reason_;
  Common::String serCode_;
};

}  // namespace ZentrikDriveRestClient
