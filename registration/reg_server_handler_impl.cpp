/*
 * Sends XML-RPC calls to the registration server over pooled TLS connections and turns what goes
 * wrong into Common::Error. ExecuteWithRetry repeats Execute, and Execute borrows a pool entry,
 * posts the call, parses the reply and gives the entry back through ConnectionGuard before it
 * returns or throws. The pool maps are shared state, touched only under poolMutex_, which is not
 * held during the network exchange. Shutdown empties the pool, and the next call then builds a
 * fresh connection.
 */
#include "registration/reg_server_handler_impl.h"

#include "core/common/cancel.h"
#include "core/common/log_stream.h"
#include "core/common/message_table.h"
#include "core/common/thread.h"
#include "core/network/ssl/ssl_connection.h"
#include "core/network/ssl/ssl_context.h"
#include "registration/reg_server_errors.h"

namespace Quarry {

RegServerHandler::~RegServerHandler() = default;

// The wrapper collects the streamed text and hands it to the lambda, which passes it to Log with
// the given level.
void RsLog(int level, const std::string& line) {
  Ostro::LogStreamWrapper([level](const std::string& text) {
    _log_line_tag tag;
    OSTRO_LOG_LINE_TAG(tag);
    // The text goes in as an argument and not as the format, so a percent sign in a server's
    // message is printed as it is.
    Log(tag, level, nullptr, "%s", text.c_str());
  }) << "[RS] "
     << line;
}

std::unique_ptr<RegServerHandler> GetRegServerHandler(const Common::String& host, unsigned int port,
                                                      const Common::String& clientId,
                                                      const Common::String& accountName) {
  return std::make_unique<RegServerHandlerImpl>(host, port, clientId, accountName);
}

namespace Utils {

Common::String ConvertString(const std::string& text) {
  Common::String out;
  // The length of -1 stands for a NUL-terminated text, so the conversion ends at the first NUL
  // even when the std::string is longer.
  if (!Common::ConvertFromUtf8(out, text.c_str(), static_cast<size_t>(-1))) {
    throw Common::Error(COMMON_LINE_TAG, kFromUtf8Failed, "can't convert string from UTF8");
  }
  return out;
}

std::string ConvertString(const Common::String& text) {
  std::string out;
  // Here the real length is passed, unlike in the other direction.
  if (!Common::ConvertToUtf8(out, text.c_str(), text.size())) {
    throw Common::Error(COMMON_LINE_TAG, kToUtf8Failed, "can't convert string to UTF8");
  }
  return out;
}

}  // namespace Utils

RegServerHandlerImpl::RegServerHandlerImpl(const Common::String& host, unsigned int port,
                                           const Common::String& clientId, const Common::String& accountName)
    : host_(host), clientId_(clientId), accountName_(accountName), port_(port) {}

// In a destructor the virtual call resolves to this class's own Shutdown, so the pooled
// connections are closed before the maps go away.
RegServerHandlerImpl::~RegServerHandlerImpl() { Shutdown(); }

Common::String RegServerHandlerImpl::ServerAddress() const {
  return host_ + Common::ToString(":") + Common::ToString(port_);
}

// Further parameters must be added after this one, since XML-RPC parameters are told apart by
// position.
XmlRpc::MethodCall RegServerHandlerImpl::NewCall(const std::string& method) const {
  XmlRpc::MethodCall call(method);
  // The client id comes encoded from the account service and goes on unchanged.
  call.addParam(XmlRpc::Value::Base64Encoded(Utils::ConvertString(clientId_)));
  return call;
}

PoolEntry RegServerHandlerImpl::AquireConnection() {
  // The lock covers the look into idle_ and the change to it, so two threads cannot take the same
  // entry.
  std::lock_guard<std::mutex> lock(poolMutex_);
  if (!idle_.empty()) {
    // The copy has to come before the erase, because it keeps the connection and its protocol
    // alive once the map lets go of them.
    PoolEntry entry = *idle_.begin();
    idle_.erase(idle_.begin());
    return entry;
  }
  const std::string host = Utils::ConvertString(host_);
  auto connection = std::make_shared<Ostro::Ssl::SslConnection>(false, host, port_,
                                                                Ostro::Ssl::CreateContextWithSystemCertificates(host_),
                                                                Ostro::Ssl::SslConnection::kNoReadLimit);
  connection->setTimeout(kTimeoutSeconds);
  std::shared_ptr<XmlRpc::TcpIpConnection> base = connection;
  // The protocol gets only a raw pointer to the connection. The two therefore travel as one pair,
  // whose second member, the protocol, is destroyed first.
  auto protocol = std::make_shared<XmlRpc::HttpProtocol>(base.get());
  PoolEntry entry(base, protocol);
  busy_.insert(entry);
  return entry;
}

void RegServerHandlerImpl::ReleaseConnection(PoolEntry& entry) {
  std::lock_guard<std::mutex> lock(poolMutex_);
  busy_.erase(entry.first);
  idle_.insert(entry);
}

size_t RegServerHandlerImpl::IdleCount() const {
  std::lock_guard<std::mutex> lock(poolMutex_);
  return idle_.size();
}

size_t RegServerHandlerImpl::BusyCount() const {
  std::lock_guard<std::mutex> lock(poolMutex_);
  return busy_.size();
}

void RegServerHandlerImpl::Shutdown() {
  std::lock_guard<std::mutex> lock(poolMutex_);
  // Both maps have the same type, so one loop closes and clears them; a failing close does not
  // keep the remaining entries from their turn.
  for (auto* pool : {&busy_, &idle_}) {
    for (auto& entry : *pool) {
      try {
        entry.second->getConnection()->close();
      } catch (const XmlRpc::Exception&) {
        // A connection that fails to close is dropped all the same.
      }
    }
    pool->clear();
  }
}

// Makes one attempt. A fault reply becomes the mapped error with the server's own code, text and
// XML as its suberror; an XmlRpc exception, also one from parsing or from a fault without
// faultString, becomes a transport error.
XmlRpc::MethodResponse RegServerHandlerImpl::Execute(const XmlRpc::MethodCall& call) {
  const Common::String address = ServerAddress();
  try {
    const PoolEntry entry = AquireConnection();
    // Declared before the client, so the client is destroyed first and the entry goes back to the
    // pool when nothing uses it any more.
    const ConnectionGuard guard(entry, [this](PoolEntry& e) { ReleaseConnection(e); });
    XmlRpc::HttpClient client(entry.second.get());
    const std::string body = client.msgPOST(call.getXml(), "text/xml", std::string());
    XmlRpc::MethodResponse response = XmlRpc::ParseMethodResponse(body);
    if (response.isOK()) return response;
    const XmlRpc::Value& fault = response.getResult();
    const std::string faultString = fault.member("faultString").asString();
    int faultCode = -1;
    // Needs its own try: the outer handler would otherwise turn a missing code into a transport
    // error and lose the fault text.
    try {
      faultCode = fault.member("faultCode").asInt();
    } catch (const XmlRpc::TypeException&) {
      // A fault without a usable code keeps -1 and still reports its text.
    }
    Common::Error error = MapFault(COMMON_LINE_TAG, faultCode, faultString);
    error.AddSuberror(MakeRegServerError(COMMON_LINE_TAG, address, faultCode, faultString, response.getXml()));
    throw error;
  } catch (const XmlRpc::Exception& e) {
    throw ConvertTransportException(COMMON_LINE_TAG, e, address);
  }
}

// Runs the call at most the given number of times and pauses between attempts. Zero tries send
// nothing and give a default response.
XmlRpc::MethodResponse RegServerHandlerImpl::ExecuteWithRetry(const XmlRpc::MethodCall& call, unsigned int tries) {
  if (tries == 0) return XmlRpc::MethodResponse();
  for (unsigned int attempt = 1;; ++attempt) {
    try {
      return Execute(call);
    } catch (const Common::Error& error) {
      // With tries at 3, attempts 1 and 2 may be followed by another one, while a failure of
      // attempt 3 goes to the caller. A requested cancel ends the loop before the pause.
      if (attempt < tries && ShouldRetry(error) && !Common::Cancel::Requested()) {
        Common::Sleep(retryPauseMs_);
        continue;
      }
      // Reached only when no further attempt follows, so a call that succeeds on a later try
      // leaves no error line here.
      Ostro::LogStreamWrapper([](const std::string& text) {
        _log_line_tag tag;
        OSTRO_LOG_LINE_TAG(tag);
        Log(tag, 4, nullptr, "%s", text.c_str());
      }) << "[RS] "
         << error;
      // Rethrows the caught object itself, with its suberrors and fields intact.
      throw;
    }
  }
}

}  // namespace Quarry
