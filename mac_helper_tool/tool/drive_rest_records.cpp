/*
 * Turns JSON text into flat records of text fields and back. Reading goes from fromJson through
 * ParseJson to the record's fromJsonValue, which takes its fields one by one through
 * setScalarValue; writing goes from asJsonString through asJsonValue. Fields are held as text, so
 * a number read in, such as 401, is written out as the string "401".
 */
#include "mac_helper_tool/tool/drive_rest_records.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace ZentrikDriveRestClient {

bool ParseJson(const std::string& text, Json::Value& out) {
  // Checked before parsing, so an oversized reply costs no parse; exactly kMaxReplyBytes still
  // passes.
  if (text.size() > kMaxReplyBytes) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = false;
  builder["failIfExtra"] = true;
  // A repeated key is accepted and its last value wins: {"requestId":"1","requestId":"2"} gives 2.
  builder["rejectDupKeys"] = false;
  builder["stackLimit"] = 64;  // the records are two levels deep
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value value;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
  } catch (const Json::Exception&) {
    return false;  // nested past the limit
  }
  // Moved only after a full parse, so a failure leaves out as it was.
  out = std::move(value);
  return true;
}

Common::String ConvertUtf8String(const std::string& text) { return Common::ToString(text); }

Object* Object::fromJson(const std::string& text) {
  Json::Value value;
  if (!ParseJson(text, value) || !fromJsonValue(value)) return nullptr;
  return this;
}

Common::String Object::asJsonString() const {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return ConvertUtf8String(Json::writeString(builder, asJsonValue()));
}

bool Object::setScalarValue(Common::String& member, const Json::Value& object, const char* key) {
  // A null record empties its fields here instead of keeping the old ones. On an object, the const
  // lookup gives null for a missing key and inserts nothing.
  const Json::Value& v = object.isObject() ? object[key] : Json::Value::nullSingleton();
  // Tested first because asString throws on arrays and objects; the member keeps its old value.
  if (v.isArray() || v.isObject()) return false;
  // Null gives the empty text; a string is taken as it is, numbers and booleans in their text.
  member = ConvertUtf8String(v.isNull() ? std::string() : v.asString());
  return true;
}

void Object::setScalarJsonValue(Json::Value& object, const char* key, const Common::String& value) {
  object[key] = Common::ToStdString(value);
}

Json::Value PasswordRequest::asJsonValue() const {
  Json::Value v(Json::objectValue);
  setScalarJsonValue(v, "archiveName", archiveName_);
  setScalarJsonValue(v, "requestId", requestId_);
  return v;
}

bool PasswordRequest::fromJsonValue(const Json::Value& value) {
  if (!value.isNull() && !value.isObject()) return false;
  // Other keys are ignored whatever they hold, so "other":[1] does not fail the record.
  return setScalarValue(archiveName_, value, "archiveName") && setScalarValue(requestId_, value, "requestId");
}

Json::Value Error::asJsonValue() const {
  Json::Value v(Json::objectValue);
  setScalarJsonValue(v, "domain", domain_);
  setScalarJsonValue(v, "reason", reason_);
  setScalarJsonValue(v, "serCode", serCode_);
  return v;
}

bool Error::fromJsonValue(const Json::Value& value) {
  if (!value.isNull() && !value.isObject()) return false;
  return setScalarValue(domain_, value, "domain") && setScalarValue(reason_, value, "reason") &&
         setScalarValue(serCode_, value, "serCode");
}

}  // namespace ZentrikDriveRestClient
