// A frame body as a peer might send it. Whatever decodes must encode again and decode to the
// same message; small limits make the depth and count checks reachable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standin/xpc/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const Xpc::Wire::Limits& limits :
       {Xpc::Wire::Limits{}, Xpc::Wire::Limits{.max_frame = 4096, .max_depth = 4, .max_values = 64}}) {
    std::string error;
    auto m = Xpc::Wire::DecodeBody(data, size, limits, error);
    if (!m) continue;
    std::string frame;
    // Received object references cannot be sent on; such messages only decode.
    if (!Xpc::Wire::EncodeFrame(*m, limits, nullptr, frame, error)) {
      if (error != "no object to export") abort();
      continue;
    }
    auto header = reinterpret_cast<const unsigned char*>(frame.data());
    auto n = Xpc::Wire::BodyLength(header, limits);
    if (!n || *n != frame.size() - Xpc::Wire::kHeaderSize) abort();
    auto again = Xpc::Wire::DecodeBody(header + Xpc::Wire::kHeaderSize, *n, limits, error);
    if (!again || again->values != m->values || again->method != m->method || again->id != m->id ||
        again->kind != m->kind || again->reason != m->reason)
      abort();
  }
  return 0;
}
