/*
 * Turns messages into length-prefixed frames and back. EncodeFrame leaves room for the header,
 * lets a Writer append the body and fills in the length last. On the other side BodyLength reads
 * the header, and DecodeBody runs a Reader over the body that follows. Writer and Reader mirror
 * each other: integers go high byte first, each value starts with its kind as a tag, and both hold
 * to the same limits on size, nesting and number of values. A change to one layout needs the same
 * change in the other.
 */
#include "standin/xpc/wire.h"

#include <cstring>

namespace Xpc::Wire {
namespace {

// Appends the parts of one message to a string it does not own. The value count runs over the
// whole message, so each message needs a new Writer. A failed write leaves what was already
// appended in place.
class Writer {
 public:
  Writer(const Limits& limits, const ExportObject& exporter, std::string& out)
      : limits_(limits), exporter_(exporter), out_(out) {}

  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) U8(static_cast<std::uint8_t>(v >> s));
  }
  void U64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) U8(static_cast<std::uint8_t>(v >> s));
  }
  bool Text(const std::string& s, bool utf8) {
    if (utf8 && !IsValidUtf8(s)) return Fail("text is not valid UTF-8");
    // Checked before the length is cast to 32 bits and before the text is copied.
    if (s.size() > limits_.max_frame) return Fail("text over the frame limit");
    U32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    return true;
  }
  bool Count(std::size_t n) {
    // Written as a subtraction because the sum could overflow; the count used never passes the
    // limit, so the difference cannot wrap. With a limit of 10 and 7 used, 3 more pass and 4 fail.
    if (n > limits_.max_values - values_) return Fail("too many values");
    values_ += n;
    U32(static_cast<std::uint32_t>(n));
    return true;
  }

  // Depth is the number of containers around the value. With a limit of 2, an array within an
  // array passes and a third level is refused, which also bounds the recursion. A string set holds
  // only texts, so it needs no depth check.
  bool Put(const Value& v, std::size_t depth) {
    U8(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case Value::Kind::Null:
        return true;
      case Value::Kind::Bool:
        U8(v.AsBool() ? 1 : 0);
        return true;
      case Value::Kind::Int:
        U64(static_cast<std::uint64_t>(v.AsInt()));
        return true;
      case Value::Kind::Double:
      case Value::Kind::Date: {
        double d = v.AsDouble();
        std::uint64_t bits;
        // Copying the bits carries NaNs and the sign of zero over unchanged.
        std::memcpy(&bits, &d, sizeof bits);
        U64(bits);
        return true;
      }
      case Value::Kind::String:
        return Text(v.AsText(), true);
      case Value::Kind::Bytes:
        return Text(v.AsText(), false);
      case Value::Kind::Array:
        if (depth >= limits_.max_depth) return Fail("nested too deep");
        if (!Count(v.AsArray().size())) return false;
        for (const auto& item : v.AsArray())
          if (!Put(item, depth + 1)) return false;
        return true;
      case Value::Kind::Dictionary:
        if (depth >= limits_.max_depth) return Fail("nested too deep");
        return PutDictionary(v.AsDictionary(), depth + 1);
      case Value::Kind::StringSet:
        if (!Count(v.AsStringSet().size())) return false;
        for (const auto& t : v.AsStringSet())
          if (!Text(t, true)) return false;
        return true;
      case Value::Kind::Error:
        if (depth >= limits_.max_depth) return Fail("nested too deep");
        if (!Text(v.AsText(), true)) return false;
        U64(static_cast<std::uint64_t>(v.ErrorCode()));
        return PutDictionary(v.AsDictionary(), depth + 1);
      case Value::Kind::Object:
        if (v.AsProxy()) return Fail("a proxy of the peer's object cannot be sent on");
        // A bare reference from the peer has neither pointer set and is refused here.
        if (!v.AsLocalObject() || !exporter_) return Fail("no object to export");
        // The exporter runs in the middle of encoding, so an object may already be exported when a
        // later value makes the message fail.
        U64(exporter_(v.AsLocalObject()));
        return true;
    }
    return Fail("unknown kind");
  }

  bool PutDictionary(const Value::Dictionary& d, std::size_t depth) {
    // Only the entries count against the budget, not their keys.
    if (!Count(d.size())) return false;
    for (const auto& [key, item] : d) {
      if (!Text(key, true) || !Put(item, depth)) return false;
    }
    return true;
  }

  bool Fail(const char* why) {
    // The first reason is kept, as it lies closest to the cause.
    if (error_.empty()) error_ = why;
    return false;
  }
  std::string error_;

 private:
  const Limits& limits_;
  const ExportObject& exporter_;
  std::string& out_;
  std::size_t values_ = 0;
};

// Walks over bytes it does not own, which must outlive it. Each read compares the need with the
// bytes left before it moves, so the position never passes the end.
class Reader {
 public:
  Reader(const unsigned char* p, std::size_t n, const Limits& limits) : p_(p), end_(p + n), limits_(limits) {}

  bool U8(std::uint8_t& v) {
    if (p_ == end_) return Fail("truncated");
    v = *p_++;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (end_ - p_ < 4) return Fail("truncated");
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | *p_++;
    return true;
  }
  bool U64(std::uint64_t& v) {
    if (end_ - p_ < 8) return Fail("truncated");
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | *p_++;
    return true;
  }
  bool Text(std::string& s, bool utf8) {
    std::uint32_t n;
    if (!U32(n)) return false;
    // Comparing with the bytes left, before anything is copied, keeps a forged length from causing
    // a large allocation or a pointer past the end.
    if (static_cast<std::size_t>(end_ - p_) < n) return Fail("truncated");
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    if (utf8 && !IsValidUtf8(s)) return Fail("text is not valid UTF-8");
    return true;
  }
  // A count is believed only as far as the bytes left could hold that many values and the
  // message's budget of values allows, so forged counts at every level together cannot make
  // us reserve more than the budget.
  bool Count(std::uint32_t& n) {
    if (!U32(n)) return false;
    if (n > static_cast<std::size_t>(end_ - p_)) return Fail("count over what the frame holds");
    if (n > limits_.max_values - values_) return Fail("too many values");
    values_ += n;
    return true;
  }

  // Reads what Put wrote, with the same meaning of depth. The output is assigned only after the
  // whole value has been read, so a failure leaves it as it was.
  bool Get(Value& out, std::size_t depth) {
    std::uint8_t tag;
    if (!U8(tag)) return false;
    switch (static_cast<Value::Kind>(tag)) {
      case Value::Kind::Null:
        out = Value();
        return true;
      case Value::Kind::Bool: {
        std::uint8_t b;
        if (!U8(b)) return false;
        if (b > 1) return Fail("bool is neither 0 nor 1");
        out = Value::Bool(b == 1);
        return true;
      }
      case Value::Kind::Int: {
        std::uint64_t i;
        if (!U64(i)) return false;
        out = Value::Int(static_cast<std::int64_t>(i));
        return true;
      }
      case Value::Kind::Double:
      case Value::Kind::Date: {
        std::uint64_t bits;
        if (!U64(bits)) return false;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        out = static_cast<Value::Kind>(tag) == Value::Kind::Date ? Value::Date(d) : Value::Double(d);
        return true;
      }
      case Value::Kind::String:
      case Value::Kind::Bytes: {
        std::string s;
        bool utf8 = static_cast<Value::Kind>(tag) == Value::Kind::String;
        if (!Text(s, utf8)) return false;
        out = utf8 ? Value::String(std::move(s)) : Value::Bytes(std::move(s));
        return true;
      }
      case Value::Kind::Array: {
        if (depth >= limits_.max_depth) return Fail("nested too deep");
        std::uint32_t n;
        if (!Count(n)) return false;
        Value::Array items(n);
        for (auto& item : items)
          if (!Get(item, depth + 1)) return false;
        out = Value::MakeArray(std::move(items));
        return true;
      }
      case Value::Kind::Dictionary: {
        if (depth >= limits_.max_depth) return Fail("nested too deep");
        Value::Dictionary d;
        if (!GetDictionary(d, depth + 1)) return false;
        out = Value::MakeDictionary(std::move(d));
        return true;
      }
      case Value::Kind::StringSet: {
        std::uint32_t n;
        if (!Count(n)) return false;
        Value::StringSet set;
        for (std::uint32_t i = 0; i < n; ++i) {
          std::string t;
          if (!Text(t, true)) return false;
          // Refusing repeats keeps the size of the set equal to the count that was sent.
          if (!set.insert(std::move(t)).second) return Fail("a set holds a text twice");
        }
        out = Value::MakeStringSet(std::move(set));
        return true;
      }
      case Value::Kind::Error: {
        if (depth >= limits_.max_depth) return Fail("nested too deep");
        std::string domain;
        std::uint64_t code;
        Value::Dictionary info;
        if (!Text(domain, true) || !U64(code) || !GetDictionary(info, depth + 1)) return false;
        out = Value::Error(std::move(domain), static_cast<std::int64_t>(code), std::move(info));
        return true;
      }
      case Value::Kind::Object: {
        std::uint64_t id;
        if (!U64(id)) return false;
        // ReferenceId returns 0 for a value that is no reference, so 0 cannot be an id.
        if (id == 0) return Fail("object reference 0");
        out = Value::ObjectReference(id);
        return true;
      }
    }
    // The switch has no default: a tag that matches no kind, such as 12, falls through to here.
    return Fail("unknown value tag");
  }

  bool GetDictionary(Value::Dictionary& d, std::size_t depth) {
    std::uint32_t n;
    if (!Count(n)) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string key;
      Value item;
      if (!Text(key, true) || !Get(item, depth)) return false;
      if (!d.emplace(std::move(key), std::move(item)).second) return Fail("a dictionary holds a key twice");
    }
    return true;
  }

  bool AtEnd() const { return p_ == end_; }
  bool Fail(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  std::string error_;

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  const Limits& limits_;
  std::size_t values_ = 0;
};

}  // namespace

// Replaces whatever the frame held. On false, the error is set and the frame holds an unfinished
// message that must not be sent.
bool EncodeFrame(const Message& m, const Limits& limits, const ExportObject& export_object, std::string& frame,
                 std::string& error) {
  frame.assign(kHeaderSize, '\0');
  Writer w(limits, export_object, frame);
  w.U8(static_cast<std::uint8_t>(m.kind));
  w.U64(m.id);
  bool ok = true;
  switch (m.kind) {
    case MessageKind::Call:
    case MessageKind::OneWay:
      w.U64(m.target);
      if (m.method.empty() || m.method.size() > kMaxMethodName) ok = w.Fail("bad method name");
      ok = ok && w.Text(m.method, true);
      // From here on, calls and replies share one layout: a count, then the values.
      [[fallthrough]];
    case MessageKind::Reply:
      ok = ok && w.Count(m.values.size());
      // After a failure the loop still runs to its end, but nothing more is written.
      for (const auto& v : m.values) ok = ok && w.Put(v, 0);
      break;
    case MessageKind::NoReply:
      ok = w.Text(m.reason, true);
      break;
  }
  // The earlier checks bound each text and the number of values, not their sum, so the whole body
  // is measured once more.
  if (ok && frame.size() - kHeaderSize > limits.max_frame) ok = w.Fail("frame over the limit");
  if (!ok) {
    error = w.error_;
    return false;
  }
  auto n = static_cast<std::uint32_t>(frame.size() - kHeaderSize);
  // The length leaves out the header itself: a body of 300 bytes gives 00 00 01 2C.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
  return true;
}

// Lets the caller refuse a frame before making room for its body. Zero is refused because a body
// holds at least a kind and an id.
std::optional<std::size_t> BodyLength(const unsigned char header[kHeaderSize], const Limits& limits) {
  std::size_t n =
      (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
  if (n == 0 || n > limits.max_frame) return std::nullopt;
  return n;
}

// Takes the body without its header and gives a message only when all of it was well formed.
std::optional<Message> DecodeBody(const unsigned char* data, std::size_t size, const Limits& limits,
                                  std::string& error) {
  Reader r(data, size, limits);
  Message m;
  std::uint8_t kind;
  // The size is tested here too, so the limit also holds for a caller that did not ask BodyLength.
  bool ok = size <= limits.max_frame ? r.U8(kind) && r.U64(m.id) : r.Fail("frame over the limit");
  if (ok) {
    m.kind = static_cast<MessageKind>(kind);
    switch (m.kind) {
      case MessageKind::Call:
      case MessageKind::OneWay:
        ok = r.U64(m.target) && r.Text(m.method, true);
        if (ok && (m.method.empty() || m.method.size() > kMaxMethodName)) ok = r.Fail("bad method name");
        // A call needs an id for its reply to name, and a one-way message must carry 0. A call
        // with id 0 and a one-way message with id 7 both fail.
        if (ok && (m.kind == MessageKind::Call) != (m.id != 0)) ok = r.Fail("call id does not fit the kind");
        [[fallthrough]];
      case MessageKind::Reply:
        // The kind is tested again because one-way messages also arrive here, with an id of 0.
        if (ok && m.kind == MessageKind::Reply && m.id == 0) ok = r.Fail("reply to call 0");
        if (ok) {
          std::uint32_t n;
          ok = r.Count(n);
          // Sized only once the count has passed its checks; otherwise the list stays empty and
          // the loop does nothing.
          if (ok) m.values.resize(n);
          for (auto& v : m.values) ok = ok && r.Get(v, 0);
        }
        break;
      case MessageKind::NoReply:
        ok = m.id != 0 ? r.Text(m.reason, true) : r.Fail("no reply to call 0");
        break;
      default:
        ok = r.Fail("unknown message kind");
    }
  }
  // Leftover bytes mean that the length and the content disagree, so the message is refused as a
  // whole.
  if (ok && !r.AtEnd()) ok = r.Fail("bytes after the message");
  if (!ok) {
    error = r.error_;
    return std::nullopt;
  }
  return m;
}

}  // namespace Xpc::Wire
