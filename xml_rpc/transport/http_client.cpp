/*
 * Sends one HTTP/1.1 POST and parses the answer into its body. msgPOST opens the connection if
 * needed, builds the request and hands it to exchange, which writes it and reads the answer
 * through a Reader made for that exchange. The body's end comes from chunked framing, a
 * Content-Length or the peer's close, in that order of preference. exchange reports through
 * keepOpen whether the connection can carry another request, and an exception on the way makes
 * msgPOST close it.
 */
#include "xml_rpc/transport/http_client.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace XmlRpc {

namespace {

// The default status of 500 stands for an answer that could not be parsed; a parsed non-200 answer
// passes its own code.
[[noreturn]] void Fail(const std::string& why, int status = 500) {
  throw ConnectionException(TransportError, why, status);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast matters because tolower() is undefined for the negative values a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the caller's text, which has to outlive it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads from the connection into a buffer and hands out lines and byte runs.
class Reader {
 public:
  explicit Reader(Connection& connection) : connection_(connection) {}

  // One line without its CRLF; at most limit bytes.
  std::string Line(std::size_t limit) {
    for (;;) {
      // The search starts again from at_ after each Fill(), which may have emptied the buffer and
      // reset the offset.
      const auto end = buffer_.find("\r\n", at_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(at_, end - at_);
        at_ = end + 2;
        return line;
      }
      // Reached only while no CRLF is buffered, so a peer that sends an endless line is stopped
      // here.
      if (buffer_.size() - at_ > limit) Fail("HTTP header too long");
      Fill();
    }
  }

  std::string Bytes(std::size_t count) {
    while (buffer_.size() - at_ < count) Fill();
    std::string out = buffer_.substr(at_, count);
    at_ += count;
    return out;
  }

  // Everything up to the peer's close, at most limit bytes.
  std::string Rest(std::size_t limit) {
    for (;;) {
      if (buffer_.size() - at_ > limit) Fail("HTTP body too long");
      if (!Fill(true)) break;
    }
    std::string out = buffer_.substr(at_);
    at_ = buffer_.size();
    return out;
  }

 private:
  bool Fill(bool endAllowed = false) {
    // Space is reclaimed once everything has been consumed; until then the used bytes stay in
    // front of at_.
    if (at_ > 0 && at_ == buffer_.size()) {
      buffer_.clear();
      at_ = 0;
    }
    char chunk[16384];
    const long n = connection_.read(chunk, sizeof chunk);
    if (n <= 0) {
      // A close is a normal end only for Rest(), where it marks the end of the body; in a line or
      // a counted run it means a cut answer.
      if (endAllowed) return false;
      Fail("Connection closed by the peer before the answer was complete");
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Connection& connection_;
  std::string buffer_;
  std::size_t at_ = 0;
};

// Parses an unsigned length in base 10 or 16. Signs, inner blanks and empty text fail. In base 16,
// "1a" gives 1, then 1 * 16 + 10 = 26.
std::size_t ParseSize(std::string_view text, int base) {
  text = Trim(text);
  if (text.empty() || text.size() > 16) Fail("Malformed HTTP length");
  std::size_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      Fail("Malformed HTTP length");
    }
    value = value * static_cast<std::size_t>(base) + static_cast<std::size_t>(digit);
    // Checked after each digit, so value is at most 16 MiB before the next multiplication and
    // cannot overflow.
    if (value > HttpProtocol::kMaxBodyBytes) Fail("HTTP body too long");
  }
  return value;
}

}  // namespace

std::string HttpClient::exchange(const std::string& request, bool& keepOpen) {
  TcpIpConnection& connection = *protocol_->getConnection();
  connection.write(request.data(), static_cast<long>(request.size()));

  Reader reader(connection);
  const std::string status = reader.Line(HttpProtocol::kMaxHeaderBytes);
  // "HTTP/1.1 200 OK"
  if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 || status[8] != ' ') {
    Fail("Malformed HTTP status line");
  }
  const bool http10 = status.compare(5, 3, "1.0") == 0;
  // The code sits at offsets 9 to 11, after "HTTP/1.1 ". Text that is not a number gives 0, which
  // fails the 200 check below.
  const int code = std::atoi(status.substr(9, 3).c_str());
  std::size_t headerBytes = status.size();
  // -1 means that no length was sent, which differs from 0, an empty body.
  long long contentLength = -1;
  bool chunked = false;
  // HTTP/1.0 closes by default and 1.1 stays open; a Connection header can change either.
  bool closeAfter = http10;
  for (;;) {
    const std::string line = reader.Line(HttpProtocol::kMaxHeaderBytes);
    // The 2 is the CRLF that Line() removed. The sum bounds many short lines, which the limit per
    // line would let through.
    headerBytes += line.size() + 2;
    if (headerBytes > HttpProtocol::kMaxHeaderBytes) Fail("HTTP header too long");
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) Fail("Malformed HTTP header");
    const std::string name = Lower(Trim(std::string_view(line).substr(0, colon)));
    const std::string value = Lower(Trim(std::string_view(line).substr(colon + 1)));
    if (name == "content-length") {
      contentLength = static_cast<long long>(ParseSize(value, 10));
    } else if (name == "transfer-encoding") {
      chunked = value.find("chunked") != std::string::npos;
    } else if (name == "connection") {
      if (value.find("close") != std::string::npos) closeAfter = true;
      if (value.find("keep-alive") != std::string::npos) closeAfter = false;
    }
  }

  std::string body;
  if (chunked) {
    for (;;) {
      std::string size = reader.Line(1024);
      const auto semicolon = size.find(';');
      // Drops a chunk extension: "2;x=y" becomes "2".
      if (semicolon != std::string::npos) size.resize(semicolon);
      const std::size_t n = ParseSize(size, 16);
      if (n == 0) {
        // Trailer lines after the last chunk are read up to the blank line, so the whole answer
        // has been taken from the stream.
        while (!reader.Line(HttpProtocol::kMaxHeaderBytes).empty()) {
        }
        break;
      }
      // ParseSize bounds one chunk; this bounds their sum, before the chunk is read.
      if (body.size() + n > HttpProtocol::kMaxBodyBytes) Fail("HTTP body too long");
      body += reader.Bytes(n);
      // The chunk data must be followed directly by CRLF, which reads as an empty line.
      if (!reader.Line(2).empty()) Fail("Malformed HTTP chunk");
    }
  } else if (contentLength >= 0) {
    body = reader.Bytes(static_cast<std::size_t>(contentLength));
  } else {
    body = reader.Rest(HttpProtocol::kMaxBodyBytes);
    // Without any framing the body ended with the peer's close, so there is nothing left to reuse.
    closeAfter = true;
  }
  keepOpen = protocol_->isPersistent() && !closeAfter;
  if (code != 200) {
    keepOpen = false;
    Fail("HTTP status " + status.substr(9), code);
  }
  return body;
}

std::string HttpClient::msgPOST(const std::string& body, const std::string& type, const std::string& resource) {
  TcpIpConnection& connection = *protocol_->getConnection();
  if (!connection.isOpen()) connection.open();
  std::string request;
  request.reserve(body.size() + 256);
  request += "POST ";
  // The request line needs a path, so an empty resource is sent as "/".
  request += resource.empty() ? "/" : resource;
  request += " HTTP/1.1\r\nHost: ";
  request += connection.getServerDomain();
  request += ":" + std::to_string(connection.getPort());
  if (!protocol_->getUserAgent().empty()) request += "\r\nUser-Agent: " + protocol_->getUserAgent();
  request += "\r\nContent-Type: " + type;
  request += "\r\nContent-Length: " + std::to_string(body.size());
  request += protocol_->isPersistent() ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  request += body;
  bool keepOpen = false;
  try {
    std::string reply = exchange(request, keepOpen);
    // keepOpen is false for a non-persistent protocol or an answer that ends the connection; the
    // next msgPOST then opens it again.
    if (!keepOpen) connection.close();
    return reply;
  } catch (...) {
    // A connection in an unknown state is never reused.
    try {
      // An error from this close is swallowed, so that the caller gets the original exception from
      // the rethrow.
      connection.close();
    } catch (const Exception&) {
    }
    throw;
  }
}

}  // namespace XmlRpc
