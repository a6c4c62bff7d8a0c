/*
 * Drives the frame encoder and decoder against each other without a connection. Messages are
 * encoded to a string, and the same bytes, whole or altered, go back through the header check and
 * then the body decoder, as a receiver would take them. The round-trip tests compare all fields of
 * the result. The refusal tests start from frames the encoder accepted and change a few bytes or
 * tighten the limits, so that a refusal can be put down to that one change. No state is shared
 * between tests.
 */
#include "standin/xpc/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "standin/xpc/connection.h"
#include "standin/xpc/testing/test_interface.h"

namespace {

using Xpc::Value;
using Xpc::Wire::Limits;
using Xpc::Wire::Message;
using Xpc::Wire::MessageKind;

// Passes no exporter, so messages encoded here must hold no object. The check is EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value; after a failure the
// caller still gets whatever is in the frame.
std::string Encode(const Message& m, const Limits& limits = {}) {
  std::string frame, error;
  EXPECT_TRUE(Xpc::Wire::EncodeFrame(m, limits, nullptr, frame, error)) << error;
  return frame;
}

// The frame must hold at least the four header bytes, as they are read without a length check. A
// refused header sets its own error text, because BodyLength gives none and callers expect a
// reason with every refusal.
std::optional<Message> Decode(const std::string& frame, const Limits& limits, std::string& error) {
  auto body = reinterpret_cast<const unsigned char*>(frame.data()) + Xpc::Wire::kHeaderSize;
  auto n = Xpc::Wire::BodyLength(reinterpret_cast<const unsigned char*>(frame.data()), limits);
  if (!n) {
    error = "header";
    return std::nullopt;
  }
  // Altered frames must have their header corrected to match; otherwise this check fails in the
  // helper and the decoder's own refusal is not what is tested.
  EXPECT_EQ(*n, frame.size() - Xpc::Wire::kHeaderSize);
  return Xpc::Wire::DecodeBody(body, *n, limits, error);
}

Message Call(Xpc::Values values) {
  Message m;
  m.kind = MessageKind::Call;
  m.id = 7;
  m.target = 3;
  m.method = "echo";
  m.values = std::move(values);
  return m;
}

using XpcTest::EveryKind;

TEST(XpcWire, EveryValueKindAndMessageKindRoundTrips) {
  Message oneway = Call({EveryKind()});
  oneway.kind = MessageKind::OneWay;
  // The decoder refuses a one-way call with an id, so the 7 set by Call has to be reset before the
  // trip.
  oneway.id = 0;
  Message reply;
  reply.kind = MessageKind::Reply;
  reply.id = 7;
  reply.values = {EveryKind(), Value::Int(5)};
  Message noreply;
  noreply.kind = MessageKind::NoReply;
  noreply.id = 9;
  noreply.reason = "reply dropped";
  for (const Message& m : {Call({EveryKind()}), oneway, reply, noreply}) {
    std::string error;
    auto back = Decode(Encode(m), {}, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->kind, m.kind);
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->target, m.target);
    EXPECT_EQ(back->method, m.method);
    EXPECT_EQ(back->values, m.values);
    EXPECT_EQ(back->reason, m.reason);
  }
}

TEST(XpcWire, ObjectsTravelAsTheExportersReferenceAndProxiesDoNot) {
  struct Dummy : Xpc::Object {
    void Invoke(const std::string&, Xpc::Values&, Xpc::ReplyHandle) override {}
  };
  Message m = Call({Value::LocalObject(std::make_shared<Dummy>())});
  std::string frame, error;
  // With no exporter there is no reference id to write, so encoding must fail rather than send the
  // object as something else.
  ASSERT_FALSE(Xpc::Wire::EncodeFrame(m, {}, nullptr, frame, error));
  ASSERT_TRUE(Xpc::Wire::EncodeFrame(
      m, {}, [](auto&) { return 42u; }, frame, error));
  auto back = Decode(frame, {}, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->values[0].ReferenceId(), 42u);
}

// Byte surgery on a valid frame: the decoder must refuse each.
TEST(XpcWire, MalformedOrOverLimitBodiesAreRefused) {
  // The text is four bytes long because each patch below replaces exactly four: all lengths in the
  // frame stay true and only the UTF-8 check can object.
  std::string text_frame = Encode(Call({Value::String("abcd")}));
  auto pos = text_frame.find("abcd");
  struct Case {
    const char* what;
    std::string frame;
    Limits limits;
  };
  std::vector<Case> cases;
  auto patched = [&](const char* what, std::string bytes) {
    std::string f = text_frame;
    f.replace(pos, bytes.size(), bytes);
    cases.push_back({what, f, {}});
  };
  // The literals are split since a hex escape in C++ takes in all hex digits that follow:
  // "\x80bcd" would be read as one oversized escape.
  patched("a lone continuation byte",
          "\x80"
          "bcd");
  // C0 AF spells U+002F in two bytes where one is enough; UTF-8 allows only the shortest form.
  patched("an overlong slash",
          "\xC0\xAF"
          "cd");
  // ED A0 80 would be U+D800, a UTF-16 surrogate half and not a character of its own.
  patched("a surrogate",
          "\xED\xA0\x80"
          "d");
  // F4 90 80 80 would be U+110000, one past the last code point.
  patched("past U+10FFFF", "\xF4\x90\x80\x80");
  std::string truncated = text_frame.substr(0, text_frame.size() - 1);
  // Only the lowest byte of the big-endian length is rewritten, which is enough while the body is
  // shorter than 256 bytes.
  truncated[3] = static_cast<char>(truncated.size() - 4);
  cases.push_back({"truncated", truncated, {}});
  std::string trailing = text_frame + "x";
  trailing[3] = static_cast<char>(trailing.size() - 4);
  cases.push_back({"trailing bytes", trailing, {}});
  cases.push_back(
      {"over the frame limit", Encode(Call({Value::Bytes(std::string(100, 'x'))})), Limits{.max_frame = 64}});
  // Ten arrays around a null, encoded under the default depth of 32 and then decoded with a limit
  // of 5.
  Value deep = Value();
  for (int i = 0; i < 10; ++i) deep = Value::MakeArray({deep});
  cases.push_back({"nested too deep", Encode(Call({deep})), Limits{.max_depth = 5}});
  cases.push_back(
      {"too many values", Encode(Call({Value::MakeArray(Xpc::Values(50, Value::Int(1)))})), Limits{.max_values = 40}});
  std::string bad_bool = Encode(Call({Value::Bool(true)}));
  // The bool is the last value of the message and its payload the last byte of the frame, so this
  // patch touches nothing else.
  bad_bool.back() = 2;
  cases.push_back({"a bool of 2", bad_bool, {}});
  std::string bad_tag = Encode(Call({Value()}));
  bad_tag.back() = 99;
  cases.push_back({"an unknown tag", bad_tag, {}});
  // Three texts that collide once "b" is patched to "a".
  std::string dup = Encode(Call({Value::MakeStringSet({"a", "b"})}));
  dup[dup.rfind('b')] = 'a';
  cases.push_back({"a set with a text twice", dup, {}});
  std::string dup_key = Encode(Call({Value::MakeDictionary({{"a", Value()}, {"b", Value()}})}));
  dup_key[dup_key.rfind('b')] = 'a';
  cases.push_back({"a dictionary with a key twice", dup_key, {}});
  // A count of a million elements in a frame of a few bytes must fail before any allocation.
  std::string forged = Encode(Call({Value::MakeArray({})}));
  // The length 4 must be given, since the literal begins with a zero byte and would otherwise
  // count as empty. The count becomes 0x00100000 = 1,048,576, which is below the default value cap
  // of 2,097,152: the cap alone would let it through, and the refusal has to come from the few
  // bytes that are left.
  forged.replace(forged.size() - 4, 4, "\x00\x10\x00\x00", 4);
  cases.push_back({"a forged count", forged, {}});
  Message oneway_with_id = Call({});
  // The id 7 from Call stays. Encode expects the encoder to accept this message, so it is the
  // decoder that holds one-way calls to id 0.
  oneway_with_id.kind = MessageKind::OneWay;
  cases.push_back({"a one-way call with an id", Encode(oneway_with_id), {}});
  std::string bad_kind = Encode(Call({}));
  // Byte 4 is the first of the body, right after the header, and holds the message kind.
  bad_kind[4] = 9;
  cases.push_back({"an unknown message kind", bad_kind, {}});

  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Decode(c.frame, c.limits, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  unsigned char zero[4] = {0, 0, 0, 0}, huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // A length of zero is refused as well as one over the limit: a body has at least its kind to
  // carry.
  EXPECT_FALSE(Xpc::Wire::BodyLength(zero, {}));
  EXPECT_FALSE(Xpc::Wire::BodyLength(huge, {}));
}

// The listing of a folder of 100,000 entries, as the drive's application sends it: one
// dictionary of eight members per entry, about 900,000 values in about 21 MB. It goes at the
// default limits, and the value cap is not what stops a message that fills the frame bound.
TEST(XpcWire, AListingOfAHundredThousandEntriesFitsTheDefaultLimits) {
  const std::string root = "NSFileProviderRootContainerItemIdentifier";
  Value::Array entries;
  for (int i = 0; i < 100000; ++i) {
    // Counting from 100000 gives each name the same seven characters, so all entries weigh nearly
    // the same.
    const std::string name = "f" + std::to_string(100000 + i);
    entries.push_back(Value::MakeDictionary({{"id", Value::String(name)},
                                             {"parentId", Value::String(root)},
                                             {"name", Value::String(name)},
                                             {"isFolder", Value::Bool(false)},
                                             {"size", Value::Int(i)},
                                             {"creationDate", Value::Date(1.7e9)},
                                             {"modificationDate", Value::Date(1.7e9)},
                                             {"version", Value::String("1700000000")}}));
  }
  Message m;
  m.kind = MessageKind::OneWay;
  m.method = "didReceiveUpdateEventName:date:";
  m.values = {Value::String("browseCompleted"),
              Value::MakeDictionary({{"item", Value::MakeDictionary({{"id", Value::String(root)}})},
                                     {"content", Value::MakeArray(std::move(entries))}})};
  const std::string frame = Encode(m);
  const Limits limits;
  EXPECT_GT(frame.size(), std::size_t{16} << 20);
  std::string error;
  auto back = Decode(frame, limits, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->values, m.values);
  // Filled to the frame bound with such entries, a message holds fewer values than the cap.
  const double values_per_byte = 900000.0 / static_cast<double>(frame.size());
  // The default limits allow 33,554,432 / 2,097,152 = 16 bytes a value. The check holds while the
  // 900,000 values take more than 14,400,000 bytes; shorter entries or a lower cap would break it.
  EXPECT_LT(values_per_byte * static_cast<double>(limits.max_frame), static_cast<double>(limits.max_values));
}

TEST(XpcWire, TheSenderRefusesWhatTheReceiverWouldRefuse) {
  std::string frame, error;
  EXPECT_FALSE(Xpc::Wire::EncodeFrame(Call({Value::String("\xFF")}), {}, nullptr, frame, error));
  // Dictionary keys are checked like text values: C3 opens a two-byte sequence that never gets its
  // second byte.
  EXPECT_FALSE(Xpc::Wire::EncodeFrame(Call({Value::MakeDictionary({{"\xC3", Value()}})}), {}, nullptr, frame, error));
  EXPECT_FALSE(Xpc::Wire::EncodeFrame(Call({Value::Bytes(std::string(100, 'x'))}), Limits{.max_frame = 64}, nullptr,
                                      frame, error));
  Message nameless = Call({});
  nameless.method = "";
  EXPECT_FALSE(Xpc::Wire::EncodeFrame(nameless, {}, nullptr, frame, error));
}

}  // namespace
