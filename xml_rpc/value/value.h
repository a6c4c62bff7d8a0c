#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xml_rpc/transport/exception.h"

// XML-RPC values as the registration servers exchange them. Texts are UTF-8 bytes; base64
// values hold their encoded text, so that a value that arrives already encoded is sent exactly
// as it came; dateTime.iso8601 values keep the text as received.
namespace XmlRpc {

// Fault codes of the codec's own exceptions.
constexpr int NotWellformedError = -32700;
constexpr int InvalidXmlRpcError = -32600;
constexpr int TypeMismatchError = -32603;

// A value read as another type than the one it holds.
class TypeException : public Exception {
 public:
  explicit TypeException(const std::string& why) : Exception(TypeMismatchError, why) {}
  ~TypeException() override;
};

class Value {
 public:
  enum class Type { None, Boolean, Int, Double, String, DateTime, Base64, Array, Struct };
  using Array = std::vector<Value>;
  // Members in byte order of their names.
  using Struct = std::map<std::string, Value>;

  Value() = default;
  static Value Boolean(bool value);
  static Value Int(int32_t value);
  static Value Double(double value);
  static Value String(std::string text);
  static Value DateTime(std::string text);
  // Bytes, encoded by the codec.
  static Value Base64(const std::string& bytes);
  // Text that is already base64: placed into the element unchanged.
  static Value Base64Encoded(std::string encoded);
  static Value MakeArray(Array items = {});
  static Value MakeStruct(Struct members = {});

  Type type() const { return type_; }
  bool isNone() const { return type_ == Type::None; }

  // Each throws TypeException when the value is of another type.
  bool asBoolean() const;
  int32_t asInt() const;
  double asDouble() const;
  const std::string& asString() const;
  const std::string& asDateTime() const;
  // The decoded bytes; TypeException also when the text is no valid base64.
  std::string asBytes() const;
  const std::string& asBase64Text() const;
  const Array& asArray() const;
  const Struct& asStruct() const;
  // The member of a struct; TypeException when it is missing.
  const Value& member(const std::string& name) const;
  bool hasMember(const std::string& name) const;

  Array& mutableArray();
  Struct& mutableStruct();

  // "<value>...</value>" without indentation.
  std::string toXml() const;

 private:
  Type type_ = Type::None;
  bool boolean_ = false;
  int32_t int_ = 0;
  double double_ = 0;
  std::string text_;  // string, dateTime, base64 text
  std::shared_ptr<Array> array_;
  std::shared_ptr<Struct> struct_;
};

class MethodCall {
 public:
  MethodCall() = default;
  explicit MethodCall(std::string name) : name_(std::move(name)) {}
  const std::string& getMethodName() const { return name_; }
  MethodCall& addParam(Value value);
  const std::vector<Value>& params() const { return params_; }
  std::string getXml() const;

 private:
  std::string name_;
  std::vector<Value> params_;
};

class MethodResponse {
 public:
  // An empty response: no value, not a fault.
  MethodResponse() = default;
  static MethodResponse Result(Value value);
  // A fault: a struct of faultCode and faultString.
  static MethodResponse Fault(int code, const std::string& text);
  static MethodResponse FaultValue(Value faultStruct);

  bool isOK() const { return !fault_; }
  const Value& getResult() const { return value_; }
  std::string getXml() const;

 private:
  bool fault_ = false;
  Value value_;
};

// Readers of the wire text. Malformed XML throws Exception(NotWellformedError); XML that is
// not the expected structure throws Exception(InvalidXmlRpcError).
MethodResponse ParseMethodResponse(const std::string& text);
MethodCall ParseMethodCall(const std::string& text);

// Base64 with line breaks and blanks ignored; false for anything else out of the alphabet.
bool DecodeBase64(const std::string& text, std::string& bytes);
std::string EncodeBase64(const std::string& bytes);

}  // namespace XmlRpc
