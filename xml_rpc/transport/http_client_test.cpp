// The HTTP/1.1 client against a plain loopback server that answers with a scripted text.
#include "xml_rpc/transport/http_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Accepts one connection, reads one request (headers and Content-Length body), answers each
// scripted text in turn for each further request, then closes.
class ScriptedServer {
 public:
  // The listener is bound in the initializer list, so Port() gives the real port as soon as the
  // object exists.
  explicit ScriptedServer(std::vector<std::string> answers)
      : listener_(true, "127.0.0.1", 0), answers_(std::move(answers)) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Waits for Serve() to end, which happens after the last answer or when no client arrives within
  // 5 seconds.
  ~ScriptedServer() { thread_.join(); }
  unsigned int Port() const { return listener_.getPort(); }
  int Accepted() const { return accepted_; }
  const std::string& LastRequest() const { return last_; }

 private:
  void Serve() {
    // Set before accept(), which copies the timeout to each accepted socket.
    listener_.setTimeout(5);
    // One pass per connection. The index moves on only when an answer has been sent, so a client
    // that hangs up early leaves its answer for the next connection.
    for (size_t i = 0; i < answers_.size();) {
      if (!listener_.accept(5)) return;
      ++accepted_;
      std::string buffer;
      while (i < answers_.size()) {
        char chunk[4096];
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          const long n = listener_.read(chunk, sizeof chunk);
          if (n <= 0) goto next;
          buffer.append(chunk, static_cast<size_t>(n));
        }
        {
          const size_t cl = buffer.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", spelled as msgPOST writes it; stoul stops at
          // the CR.
          const size_t length = std::stoul(buffer.substr(cl + 16));
          while (buffer.size() < end + 4 + length) {
            const long n = listener_.read(chunk, sizeof chunk);
            if (n <= 0) goto next;
            buffer.append(chunk, static_cast<size_t>(n));
          }
          // Stored before the answer is written, so it already holds the request when the client
          // gets its reply. The 4 is the blank line's CRLFCRLF.
          last_ = buffer.substr(0, end + 4 + length);
          buffer.erase(0, end + 4 + length);
        }
        listener_.write(answers_[i].data(), static_cast<long>(answers_[i].size()));
        // A scripted "Connection: close" makes the server really hang up, as the header promises.
        if (answers_[i++].find("Connection: close") != std::string::npos) break;
      }
    next:
      listener_.close();
    }
  }

  XmlRpc::TcpIpConnection listener_;
  std::vector<std::string> answers_;
  // Started in the constructor's body, when the members declared after it are initialized as well.
  std::thread thread_;
  int accepted_ = 0;
  std::string last_;
};

// Each header in extra must bring its own CRLF, because the blank line follows it directly.
std::string Ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

TEST(HttpClient, PersistentConnectionCarriesSeveralPostsAndBodiesOfEachFraming) {
  // The answers cover a counted body, a chunked one with an extension (3 bytes "abc" plus 2 bytes
  // "de") and a counted one that ends the connection.
  ScriptedServer server({Ok("first"),
                         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
                         Ok("last", "Connection: close\r\n")});
  XmlRpc::TcpIpConnection connection(false, "127.0.0.1", server.Port());
  XmlRpc::HttpProtocol protocol(&connection);
  protocol.setPersistent(true);
  protocol.setUserAgent("agent/1");
  XmlRpc::HttpClient client(&protocol);
  EXPECT_EQ(client.msgPOST("<a/>", "text/xml", "/p/"), "first");
  EXPECT_EQ(client.msgPOST("<b/>", "text/xml", "/p/"), "abcde");
  EXPECT_TRUE(connection.isOpen());
  EXPECT_EQ(client.msgPOST("<c/>", "text/xml", "/p/"), "last");
  EXPECT_FALSE(connection.isOpen());  // the server said close
  // Compares the whole request, so the order of the headers and the explicit port in Host are
  // pinned too.
  EXPECT_EQ(server.LastRequest(), "POST /p/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                      "\r\nUser-Agent: agent/1\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n"
                                      "Connection: keep-alive\r\n\r\n<c/>");
}

TEST(HttpClient, BadAnswersFailAsConnectionErrorsAndCloseTheConnection) {
  // The first case takes its 500 from the status line, the others from the client's default for
  // answers it cannot parse. In "cut body" the server closes after 3 of 10 bytes; in "header
  // flood" 70000 bytes exceed the 65536 allowed.
  struct Case {
    const char* name;
    std::string answer;
    int status;
  } cases[] = {
      {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 500},
      {"not http", "SMTP ready\r\n\r\n", 500},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 500},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 500},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 500},
      {"header flood", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 500},
  };
  for (const Case& c : cases) {
    ScriptedServer server({c.answer});
    XmlRpc::TcpIpConnection connection(false, "127.0.0.1", server.Port());
    connection.setTimeout(5);
    XmlRpc::HttpProtocol protocol(&connection);
    protocol.setPersistent(true);
    XmlRpc::HttpClient client(&protocol);
    try {
      (void)client.msgPOST("<a/>", "text/xml", "/");
      // Reached only when msgPOST returned normally; the failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << c.name;
    } catch (const XmlRpc::ConnectionException& e) {
      EXPECT_EQ(e.getStatusCode(), c.status) << c.name;
    }
    EXPECT_FALSE(connection.isOpen()) << c.name;
  }
}

TEST(HttpClient, RefusedConnectIsAConnectionError) {
  unsigned int port = 0;
  {
    // The probe takes a free port and gives it up at the end of the block, which leaves a port
    // number where nobody listens.
    XmlRpc::TcpIpConnection probe(true, "127.0.0.1", 0);
    port = probe.getPort();
  }
  XmlRpc::TcpIpConnection connection(false, "127.0.0.1", port);
  EXPECT_THROW(connection.open(), XmlRpc::ConnectionException);
  EXPECT_FALSE(connection.isOpen());
}

}  // namespace
