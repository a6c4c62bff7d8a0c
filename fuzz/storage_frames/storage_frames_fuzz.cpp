// Feeds arbitrary bytes, in arbitrary pieces, to the storage server's frame decoder and parses
// every frame it gives as a request, as the server does with what a client sends. A frame must
// never exceed the payload limit, and whatever parses must hold its bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin/quarry_client/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace w = quarry_wire;
  if (size > (9u << 20)) return 0;
  w::FrameDecoder decoder;
  size_t pos = 0;
  // The first byte picks the piece size, so frames split across reads are covered.
  size_t piece = size > 0 ? 1 + data[0] * 37 : 1;
  w::Frame frame;
  while (pos < size) {
    size_t n = std::min(piece, size - pos);
    decoder.Feed(data + pos, n);
    pos += n;
    int rc;
    while ((rc = decoder.Next(frame)) == 1) {
      if (frame.payload.size() > w::kMaxPayload || frame.payload.size() != frame.header.length) std::abort();
      w::Request q;
      if (w::ParseRequest(frame.header.op, frame.payload, q)) {
        if (q.data.size() > w::kMaxData || q.text.size() > 64 * 1024 || q.holes.size() > w::kMaxHoles) std::abort();
        std::vector<std::string> parts;
        if (w::SplitPath(q.text, parts)) {
          for (const auto& p : parts)
            if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos) std::abort();
        }
      }
    }
    if (rc < 0) break;  // the server closes the connection here
  }
  return 0;
}
