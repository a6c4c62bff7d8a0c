/*
 * Writes XML-RPC values, calls and responses as XML text and reads such text back. Writing appends
 * recursively to one string, with each text escaped on the way. Reading first turns the text into
 * a tag tree in ReadDocument; ParseValue and ParseTyped then call each other down that tree, copy
 * what they need into values and throw Exception at the first structural error. A value pairs a
 * type tag with the field that belongs to it, and the accessors check the tag before they touch
 * the field. Copies of an array or struct value share their container until one of them asks for
 * mutable access.
 */
#include "xml_rpc/value/value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/common/string.h"
#include "core/common/xml_parser.h"
#include "core/file/memory_file.h"

namespace XmlRpc {

// Defined out of line, which gives the class one home for its virtual table.
TypeException::~TypeException() = default;

namespace {

// The names serve the error text of Expect. With no default label, a compiler that checks enum
// switches can point out an enumerator added without a name; the return after the switch covers
// values outside the enumeration.
const char* TypeName(Value::Type type) {
  switch (type) {
    case Value::Type::None:
      return "none";
    case Value::Type::Boolean:
      return "boolean";
    case Value::Type::Int:
      return "int";
    case Value::Type::Double:
      return "double";
    case Value::Type::String:
      return "string";
    case Value::Type::DateTime:
      return "dateTime.iso8601";
    case Value::Type::Base64:
      return "base64";
    case Value::Type::Array:
      return "array";
    case Value::Type::Struct:
      return "struct";
  }
  return "unknown";
}

// The gate in front of the typed accessors: without it a mismatch would return a default field or
// dereference a null container. Reading an int as text gives "Value of type int read as string".
void Expect(Value::Type have, Value::Type wanted) {
  if (have != wanted) {
    throw TypeException(std::string("Value of type ") + TypeName(have) + " read as " + TypeName(wanted));
  }
}

// Works on single bytes, so an ampersand it has just written is not escaped a second time, and
// UTF-8 sequences pass through untouched. Quotes stay as they are because the result is placed in
// element content, not in attributes.
void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

void AppendValue(std::string& out, const Value& value) {
  out += "<value>";
  switch (value.type()) {
    // An untyped empty element. ParseValue reads such an element as an empty string, so None does
    // not survive a round trip.
    case Value::Type::None:
      break;
    case Value::Type::Boolean:
      out += value.asBoolean() ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
      break;
    case Value::Type::Int:
      out += "<i4>" + std::to_string(value.asInt()) + "</i4>";
      break;
    // Seventeen significant digits are enough to restore an IEEE double exactly: 0.1 is written as
    // 0.10000000000000001, while -0.25 stays -0.25. The longest such text is far shorter than the
    // buffer.
    case Value::Type::Double: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.17g", value.asDouble());
      out += std::string("<double>") + buffer + "</double>";
      break;
    }
    case Value::Type::String:
      out += "<string>";
      AppendEscaped(out, value.asString());
      out += "</string>";
      break;
    case Value::Type::DateTime:
      out += "<dateTime.iso8601>";
      AppendEscaped(out, value.asDateTime());
      out += "</dateTime.iso8601>";
      break;
    case Value::Type::Base64:
      // Verbatim: a pre-encoded text must reach the peer byte for byte. Text that could
      // break the markup cannot be base64 in the first place, so it is escaped all the same.
      out += "<base64>";
      AppendEscaped(out, value.asBase64Text());
      out += "</base64>";
      break;
    case Value::Type::Array:
      out += "<array><data>";
      for (const Value& item : value.asArray()) AppendValue(out, item);
      out += "</data></array>";
      break;
    case Value::Type::Struct:
      out += "<struct>";
      // The map yields names in byte order, so the output does not depend on the order of
      // insertion.
      for (const auto& [name, member] : value.asStruct()) {
        out += "<member><name>";
        AppendEscaped(out, name);
        out += "</name>";
        AppendValue(out, member);
        out += "</member>";
      }
      out += "</struct>";
      break;
  }
  out += "</value>";
}

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// ---- reading ----

[[noreturn]] void Invalid(const std::string& why) { throw Exception(InvalidXmlRpcError, why); }

std::string Utf8(const Common::String& text) {
  std::string out;
  (void)Common::ConvertToUtf8(out, text.c_str(), text.size());
  return out;
}

// Joins the tag's own text pieces with nothing between them. Blanks are kept because they belong
// to string values; callers that want them gone use Trimmed or IsBlank.
std::string DirectText(const xml_parser::tag* tag) {
  Common::String joined;
  for (const Common::String& piece : tag->texts) joined += piece;
  return Utf8(joined);
}

// True for an empty text too, so elements without text between them pass the layout checks.
bool IsBlank(const std::string& text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The only child element, with nothing but whitespace around it.
const xml_parser::tag* OnlyChild(const xml_parser::tag* tag) {
  // The count is tested first, so front() is reached only with one child present. Indentation
  // around the child is accepted, any other text is refused.
  if (tag->children.size() != 1 || !IsBlank(DirectText(tag))) {
    Invalid("<" + tag->name + "> must hold exactly one element");
  }
  return tag->children.front();
}

void NoChildren(const xml_parser::tag* tag) {
  if (!tag->children.empty()) Invalid("<" + tag->name + "> must hold text only");
}

// Accepts blanks around the number, one optional sign and decimal digits; an empty text or a lone
// sign is refused.
int32_t ParseInt(const std::string& raw) {
  const std::string text = Trimmed(raw);
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) Invalid("Empty integer");
  long long value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') Invalid("Malformed integer: " + text);
    value = value * 10 + (text[at] - '0');
    // The bound is one above the largest int32 because the sign is applied later: -2147483648 has
    // to get through here. Testing after every digit also keeps the accumulator far from overflow,
    // however long the text is.
    if (value > 2147483648LL) Invalid("Integer out of range: " + text);
  }
  if (negative) value = -value;
  // Catches the one value the loop lets through for the sake of the minimum: 2147483648 without a
  // minus.
  if (value > 2147483647LL) Invalid("Integer out of range: " + text);
  return static_cast<int32_t>(value);
}

// Declared early because ParseTyped and ParseValue call each other for nested values.
Value ParseValue(const xml_parser::tag* tag);

// Containers come first since they hold elements; the types after them are text only. The text of
// a string is taken untrimmed, whereas numbers and booleans drop surrounding blanks.
Value ParseTyped(const xml_parser::tag* typed) {
  const std::string& kind = typed->name;
  if (kind == "array") {
    const xml_parser::tag* data = OnlyChild(typed);
    if (data->name != "data") Invalid("<array> without <data>");
    Value::Array items;
    if (!IsBlank(DirectText(data))) Invalid("Text inside <data>");
    for (const xml_parser::tag* item : data->children) items.push_back(ParseValue(item));
    return Value::MakeArray(std::move(items));
  }
  if (kind == "struct") {
    if (!IsBlank(DirectText(typed))) Invalid("Text inside <struct>");
    Value::Struct members;
    for (const xml_parser::tag* member : typed->children) {
      // The size test must precede the indexed access, which would otherwise read past a short
      // member. The name has to come before the value.
      if (member->name != "member" || member->children.size() != 2 || member->children[0]->name != "name" ||
          !IsBlank(DirectText(member))) {
        Invalid("Malformed struct member");
      }
      // The member's value is parsed even when its name is already present, so a malformed
      // duplicate still makes the document invalid.
      NoChildren(member->children[0]);
      // The first of two members with one name is kept.
      members.emplace(DirectText(member->children[0]), ParseValue(member->children[1]));
    }
    return Value::MakeStruct(std::move(members));
  }
  NoChildren(typed);
  const std::string text = DirectText(typed);
  if (kind == "i4" || kind == "int") return Value::Int(ParseInt(text));
  if (kind == "string") return Value::String(text);
  // Neither the date nor the base64 text is checked here. Bad base64 shows up later, as a
  // TypeException from asBytes.
  if (kind == "dateTime.iso8601") return Value::DateTime(text);
  if (kind == "base64") return Value::Base64Encoded(text);
  if (kind == "boolean") {
    const std::string t = Trimmed(text);
    if (t != "0" && t != "1") Invalid("Malformed boolean: " + t);
    return Value::Boolean(t == "1");
  }
  if (kind == "double") {
    const std::string t = Trimmed(text);
    // strtod sets errno on a range error but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // An empty text needs its own test because the end pointer then equals the start and would
    // look like a full match. The finite test refuses "inf" and "nan", which strtod accepts.
    if (t.empty() || end != t.c_str() + t.size() || errno != 0 || !std::isfinite(d)) {
      Invalid("Malformed double: " + t);
    }
    return Value::Double(d);
  }
  // Invalid does not return, so no value is needed after it.
  Invalid("Unknown value type <" + kind + ">");
}

Value ParseValue(const xml_parser::tag* tag) {
  // The names of array items and of the second element of a struct member are checked here, not by
  // the callers.
  if (tag->name != "value") Invalid("<value> expected, found <" + tag->name + ">");
  // A value without a type element is a string.
  if (tag->children.empty()) return Value::String(DirectText(tag));
  return ParseTyped(OnlyChild(tag));
}

// The document as a tree. Whitespace inside values is data, so the reader is told to keep it.
std::unique_ptr<xml_parser> ReadDocument(const std::string& text, const char* root) {
  // Works on a copy because an attribute is inserted and the end is cut. The returned document
  // owns the tags, so it must outlive the pointers taken from it.
  std::string copy = text;
  size_t at = 0;
  for (;;) {
    // Looks for the first opening bracket that starts neither a declaration nor a doctype or
    // comment; that one is taken as the root tag. The size test guards the look at the following
    // character.
    at = copy.find('<', at);
    if (at == std::string::npos || at + 1 >= copy.size()) {
      throw Exception(NotWellformedError, "No root element");
    }
    const char next = copy[at + 1];
    if (next != '?' && next != '!') break;
    ++at;
  }
  // The name ends at a blank, a slash or the closing bracket, so the attribute also fits into a
  // self-closed root such as an empty methodCall.
  size_t nameEnd = at + 1;
  while (nameEnd < copy.size() && copy[nameEnd] != '>' && copy[nameEnd] != '/' && copy[nameEnd] != ' ' &&
         copy[nameEnd] != '\t' && copy[nameEnd] != '\r' && copy[nameEnd] != '\n') {
    ++nameEnd;
  }
  copy.insert(nameEnd, " xml:space=\"preserve\"");
  // Kept whitespace after the root would count as text outside it.
  const auto last = copy.find_last_not_of(" \t\r\n");
  if (last != std::string::npos) copy.resize(last + 1);
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  if (!file) throw Exception(NotWellformedError, "No memory for the document");
  size_t written = 0;
  // A short write is treated like a write error, since parsing a truncated document would report a
  // misleading position.
  file->Write(copy.data(), copy.size(), written);
  if (file->HasError() || written != copy.size()) {
    throw Exception(NotWellformedError, "Document too large");
  }
  // The write left the position at the end; reading has to start from the beginning.
  file->Rewind();
  auto document = std::make_unique<xml_parser>();
  unsigned int line = 0;
  unsigned int column = 0;
  if (!document->read(file.get(), line, column) || document->root() == nullptr) {
    throw Exception(NotWellformedError,
                    "Malformed XML at line " + std::to_string(line) + ", column " + std::to_string(column));
  }
  if (document->root()->name != root) {
    Invalid(std::string("<") + root + "> expected, found <" + document->root()->name + ">");
  }
  return document;
}

// The inverse of the alphabet in EncodeBase64: A is 0, a is 26, the digit 0 is 52. Anything else
// gives -1, including the equals sign, which DecodeBase64 handles before calling.
int Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---- Value ----

Value Value::Boolean(bool value) {
  // The factories start from a None value and set the tag together with its one field; the other
  // fields keep their defaults.
  Value v;
  v.type_ = Type::Boolean;
  v.boolean_ = value;
  return v;
}
Value Value::Int(int32_t value) {
  Value v;
  v.type_ = Type::Int;
  v.int_ = value;
  return v;
}
Value Value::Double(double value) {
  Value v;
  v.type_ = Type::Double;
  v.double_ = value;
  return v;
}
Value Value::String(std::string text) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(text);
  return v;
}
Value Value::DateTime(std::string text) {
  Value v;
  v.type_ = Type::DateTime;
  v.text_ = std::move(text);
  return v;
}
// Goes through the encoder, so both base64 factories end with encoded text: the bytes 00 FF 10 are
// stored as "AP8Q".
Value Value::Base64(const std::string& bytes) { return Base64Encoded(EncodeBase64(bytes)); }
Value Value::Base64Encoded(std::string encoded) {
  Value v;
  v.type_ = Type::Base64;
  v.text_ = std::move(encoded);
  return v;
}
Value Value::MakeArray(Array items) {
  Value v;
  v.type_ = Type::Array;
  // Allocated even for an empty list, so asArray can dereference without a null test.
  v.array_ = std::make_shared<Array>(std::move(items));
  return v;
}
Value Value::MakeStruct(Struct members) {
  Value v;
  v.type_ = Type::Struct;
  v.struct_ = std::make_shared<Struct>(std::move(members));
  return v;
}

bool Value::asBoolean() const {
  Expect(type_, Type::Boolean);
  return boolean_;
}
int32_t Value::asInt() const {
  Expect(type_, Type::Int);
  return int_;
}
double Value::asDouble() const {
  Expect(type_, Type::Double);
  return double_;
}
// The reference points into this value and is good only as long as the value lives and is not
// assigned.
const std::string& Value::asString() const {
  Expect(type_, Type::String);
  return text_;
}
const std::string& Value::asDateTime() const {
  Expect(type_, Type::DateTime);
  return text_;
}
const std::string& Value::asBase64Text() const {
  Expect(type_, Type::Base64);
  return text_;
}
// Decodes anew at each call and returns a copy; callers that need the bytes repeatedly should keep
// the result.
std::string Value::asBytes() const {
  Expect(type_, Type::Base64);
  std::string bytes;
  if (!DecodeBase64(text_, bytes)) throw TypeException("Malformed base64 value");
  return bytes;
}
const Value::Array& Value::asArray() const {
  Expect(type_, Type::Array);
  return *array_;
}
const Value::Struct& Value::asStruct() const {
  Expect(type_, Type::Struct);
  return *struct_;
}
Value::Array& Value::mutableArray() {
  Expect(type_, Type::Array);
  // Copy on write: a container shared with another value is cloned before it is handed out, so the
  // other value does not see the change. The clone is shallow; nested containers stay shared until
  // their own mutable accessor is called. Fetch the reference again after copying the value,
  // because writes through an old one would reach both copies.
  if (array_.use_count() > 1) array_ = std::make_shared<Array>(*array_);
  return *array_;
}
Value::Struct& Value::mutableStruct() {
  Expect(type_, Type::Struct);
  // The same detaching step as in mutableArray.
  if (struct_.use_count() > 1) struct_ = std::make_shared<Struct>(*struct_);
  return *struct_;
}
const Value& Value::member(const std::string& name) const {
  const Struct& members = asStruct();
  const auto found = members.find(name);
  if (found == members.end()) throw TypeException("No struct member " + name);
  return found->second;
}
// Unlike member, this does not throw for other types. The tag is tested first because struct_ is
// null unless the value is a struct.
bool Value::hasMember(const std::string& name) const { return type_ == Type::Struct && struct_->count(name) != 0; }

std::string Value::toXml() const {
  std::string out;
  AppendValue(out, *this);
  return out;
}

// ---- calls and responses ----

MethodCall& MethodCall::addParam(Value value) {
  // Returning the call itself allows chained additions; the order of the calls is the order on the
  // wire.
  params_.push_back(std::move(value));
  return *this;
}

std::string MethodCall::getXml() const {
  // A call without parameters still gets an empty params element, which ParseMethodCall accepts.
  std::string out = kDeclaration;
  out += "<methodCall><methodName>";
  AppendEscaped(out, name_);
  out += "</methodName><params>";
  for (const Value& param : params_) {
    out += "<param>";
    AppendValue(out, param);
    out += "</param>";
  }
  out += "</params></methodCall>";
  return out;
}

MethodResponse MethodResponse::Result(Value value) {
  MethodResponse r;
  r.value_ = std::move(value);
  return r;
}

MethodResponse MethodResponse::Fault(int code, const std::string& text) {
  return FaultValue(Value::MakeStruct({{"faultCode", Value::Int(code)}, {"faultString", Value::String(text)}}));
}

// Takes the value as it is; ParseMethodResponse makes sure it is a struct before calling. The
// fault is then read through getResult, like a normal result.
MethodResponse MethodResponse::FaultValue(Value faultStruct) {
  MethodResponse r;
  r.fault_ = true;
  r.value_ = std::move(faultStruct);
  return r;
}

std::string MethodResponse::getXml() const {
  std::string out = kDeclaration;
  out += "<methodResponse>";
  // A fault holds its value directly, while a result is wrapped in params and param.
  if (fault_) {
    out += "<fault>";
    AppendValue(out, value_);
    out += "</fault>";
  } else {
    out += "<params><param>";
    AppendValue(out, value_);
    out += "</param></params>";
  }
  out += "</methodResponse>";
  return out;
}

MethodResponse ParseMethodResponse(const std::string& text) {
  const std::unique_ptr<xml_parser> document = ReadDocument(text, "methodResponse");
  // Exactly one body and, below, exactly one param: a response with no or two results is refused.
  const xml_parser::tag* body = OnlyChild(document->root());
  if (body->name == "fault") {
    Value fault = ParseValue(OnlyChild(body));
    // Only the type is checked. A missing faultCode or faultString surfaces when the caller reads
    // that member.
    if (fault.type() != Value::Type::Struct) Invalid("A fault that is no struct");
    return MethodResponse::FaultValue(std::move(fault));
  }
  if (body->name != "params") Invalid("<params> or <fault> expected");
  const xml_parser::tag* param = OnlyChild(body);
  if (param->name != "param") Invalid("<param> expected");
  return MethodResponse::Result(ParseValue(OnlyChild(param)));
}

MethodCall ParseMethodCall(const std::string& text) {
  const std::unique_ptr<xml_parser> document = ReadDocument(text, "methodCall");
  const xml_parser::tag* root = document->root();
  const xml_parser::tag* name = root->findTag("methodName");
  if (name == nullptr) Invalid("<methodName> missing");
  NoChildren(name);
  MethodCall call(Trimmed(DirectText(name)));
  for (const xml_parser::tag* part : root->children) {
    // Skipped by identity, not by name, so a second methodName element falls through to the error
    // below.
    if (part == name) continue;
    if (part->name != "params") Invalid("Unexpected <" + part->name + ">");
    for (const xml_parser::tag* param : part->children) {
      if (param->name != "param") Invalid("<param> expected");
      call.addParam(ParseValue(OnlyChild(param)));
    }
  }
  return call;
}

// Collects four symbols of six bits each into 24 bits and emits up to three bytes. On failure the
// output may already hold the groups decoded so far, so it counts only when the result is true.
bool DecodeBase64(const std::string& text, std::string& bytes) {
  bytes.clear();
  bytes.reserve(text.size() / 4 * 3);
  unsigned int quad[4];
  int filled = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only in the last two places of the last group.
      if (filled < 2) return false;
      // Padding fills its place with zero bits, so the group still completes at four and is
      // emitted by the common code.
      quad[filled++] = 0;
      ++padding;
    } else {
      const int d = Digit(c);
      // A symbol after padding is an error, as in "QU=D".
      if (d < 0 || padding > 0) return false;
      quad[filled++] = static_cast<unsigned int>(d);
    }
    if (filled == 4) {
      // "QUJD" gives 16, 20, 9 and 3, which combine to 0x414243, the text "ABC". Each padding sign
      // drops one byte from the end: "QQ==" yields just "A".
      const unsigned int n = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      bytes += static_cast<char>(n >> 16 & 0xFF);
      if (padding < 2) bytes += static_cast<char>(n >> 8 & 0xFF);
      if (padding < 1) bytes += static_cast<char>(n & 0xFF);
      filled = 0;
      if (padding > 0) padding = 3;  // nothing may follow a padded group
    }
  }
  // A group left incomplete, as in "QUJ", makes the text invalid; an empty text is valid and gives
  // no bytes.
  return filled == 0;
}

std::string EncodeBase64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact length: one to three bytes take four characters, four bytes take eight.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    // The casts matter where char is signed: 0xFF would otherwise extend its sign into the higher
    // bits and spoil the table index.
    const unsigned int n = static_cast<unsigned char>(bytes[at]) << 16 |
                           static_cast<unsigned char>(bytes[at + 1]) << 8 | static_cast<unsigned char>(bytes[at + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - at;
  if (rest > 0) {
    // One or two bytes remain, and the missing ones count as zero. "A" becomes 0x410000, whose top
    // two groups are both 16, giving "QQ==".
    unsigned int n = static_cast<unsigned char>(bytes[at]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace XmlRpc
