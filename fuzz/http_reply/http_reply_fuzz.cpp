// The HTTP/1.1 client's reading of an answer on any bytes, delivered in reads of a size chosen
// by the first byte. Only the transport's exceptions may leave, and a body never outgrows its
// bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml_rpc/transport/http_client.h"

namespace {

class ScriptedConnection : public XmlRpc::TcpIpConnection {
 public:
  ScriptedConnection(std::string answer, size_t chunk)
      : XmlRpc::TcpIpConnection(false, "fuzz.test", 1), answer_(std::move(answer)), chunk_(chunk) {}
  void open() override { open_ = true; }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  long low_level_write(const char*, long length) override { return length; }
  long low_level_read(char* buffer, long length) override {
    const size_t n = std::min({static_cast<size_t>(length), chunk_, answer_.size() - at_});
    std::memcpy(buffer, answer_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string answer_;
  size_t chunk_;
  size_t at_ = 0;
  bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] < 0xF0 ? 65536 : 1 + (data[0] & 0x0F);
  ScriptedConnection connection(std::string(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  XmlRpc::HttpProtocol protocol(&connection);
  protocol.setPersistent(true);
  XmlRpc::HttpClient client(&protocol);
  try {
    const std::string body = client.msgPOST("<x/>", "text/xml", "/");
    if (body.size() > XmlRpc::HttpProtocol::kMaxBodyBytes) std::abort();
  } catch (const XmlRpc::Exception&) {
  }
  return 0;
}
