#pragma once
// The storage server test peer: plays the cloud storage for the storage client stand-in. It
// speaks the framed protocol of standin/quarry_client over TLS and requires a client certificate
// from the test CA; the certificate's common name is the account, and each account's files live
// in a folder of its own under <root>/accounts. Files are written by appending only; a sync makes
// the size durable and a rollback returns the file to its durable size and starts a new
// generation, so that writes sent before it are refused. It records statistics per operation and
// can be scripted (delay, failure, drop, latency, space, feature bits) through its API or a
// control socket at <root>/control.sock, one text command per line. Used in-process by tests and
// as the program `storage_server`.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testpeers::storage {

struct Options {
  std::string root;     // a fresh temporary folder when empty (removed by the destructor)
  std::string caPem;    // clients must present a certificate issued by this CA
  std::string certPem;  // the server's certificate and key
  std::string keyPem;
  std::string crlPem;  // when set, client certificates it revokes are refused as revoked
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks
  uint32_t features = 1;
  int idleTimeoutMs = 300000;
  int maxConnections = 128;
};

// A scripted answer for one operation: applies to the next `times` requests (-1: all).
struct Rule {
  std::chrono::milliseconds delay{0};  // wait before handling
  int fail = 0;                        // positive pylon code: answer with its negation
  bool drop = false;                   // close the connection without an answer
  int times = -1;
};

struct OpStats {
  uint64_t count = 0;
  uint64_t errors = 0;
  uint64_t bytesIn = 0;   // payload bytes of the requests
  uint64_t bytesOut = 0;  // payload bytes of the replies
  double totalMs = 0;     // time spent handling, scripted delays included
};

// True for a name that may be used as one folder name: 1 to 255 bytes, no '/', '\\', NUL or
// control character, not "." or "..".
bool ValidAccountName(const std::string& name);

class StorageServer {
 public:
  explicit StorageServer(Options opts);
  ~StorageServer();
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  int Port() const;
  std::string Address() const;  // host:port
  std::string Root() const;
  std::string ControlSocket() const;
  std::string AccountDir(const std::string& account) const;

  void Script(const std::string& op, Rule rule);  // op as the protocol names it ("pread")
  void ClearScripts();
  // Scripted answers for op not yet given (-1: one applies to every request).
  int ScriptedLeft(const std::string& op) const;
  void SetLatency(std::chrono::milliseconds latency);  // before every reply
  void SetSpace(std::optional<std::pair<uint64_t, uint64_t>> capacityAndUsed);
  void SetFeatures(uint32_t bits);
  OpStats Stats(const std::string& op) const;
  std::map<std::string, OpStats> AllStats() const;
  // Runs one control command as the control socket does and returns its answer.
  std::string Control(const std::string& line);
  std::vector<std::string> Accounts() const;  // accounts that connected, in order
  std::vector<uint32_t> OperationsBegun() const;
  uint64_t OperationsSucceeded() const;
  std::string LastSysInfo() const;

  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace testpeers::storage
