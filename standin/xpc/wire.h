// The frames of a connection. Each frame is a 4-byte big-endian length and a body; the body is
// one message: a call (expects a reply), a one-way call, a reply, or the news that a call will
// get no reply. Everything read from the peer is checked here against the limits before it is
// believed: a frame that breaks any rule ends the connection it came on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "standin/xpc/value.h"

namespace Xpc::Wire {

// The value cap fits the frame bound: a frame filled with the dictionaries of a listing (about
// 19 bytes a value) meets the frame bound before the value cap, so the size of a message is
// what limits it. Each decoded value costs about 200 bytes of memory, which bounds what one
// message can make us hold.
struct Limits {
  std::size_t max_frame = 32u << 20;  // body bytes
  std::size_t max_depth = 32;         // nesting of arrays, dictionaries and errors
  std::size_t max_values = 1u << 21;  // values in one message, all levels counted
};

enum class MessageKind : std::uint8_t { Call = 1, OneWay = 2, Reply = 3, NoReply = 4 };

struct Message {
  MessageKind kind = MessageKind::Call;
  std::uint64_t id = 0;      // pairs a reply with its call; 0 for one-way calls
  std::uint64_t target = 0;  // call: the receiver's object (0 = the connection's exported one)
  std::string method;        // call: the method's name
  Values values;             // call: the arguments; reply: the reply's values
  std::string reason;        // no reply: why
};

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kMaxMethodName = 256;

// Turns an object of ours into the reference id the peer will call it by.
using ExportObject = std::function<std::uint64_t(const std::shared_ptr<Object>&)>;

// The whole frame, header included. Fails (with a reason) on invalid UTF-8, a proxy (which
// cannot be passed on), a frame over the limit or an object without an exporter.
[[nodiscard]] bool EncodeFrame(const Message& message, const Limits& limits, const ExportObject& export_object,
                               std::string& frame, std::string& error);

// The body's length from a header; nullopt when it is over the limit.
std::optional<std::size_t> BodyLength(const unsigned char header[kHeaderSize], const Limits& limits);

// One body; objects come back as references (Value::ReferenceId).
[[nodiscard]] std::optional<Message> DecodeBody(const unsigned char* data, std::size_t size, const Limits& limits,
                                                std::string& error);

}  // namespace Xpc::Wire
