#pragma once
// An agent that accepts every connection on its Unix socket and never answers: what a hung
// agent looks like to its clients. Requests are read and dropped; the connections stay open
// until the peer goes.

#include <memory>
#include <string>

namespace testpeers::agent {

class SilentAgent {
 public:
  // Listens at <home>/var/run/tessel/tessel.sock, the socket a client under TESSEL_HOME=home
  // uses; the folders are made. Throws std::runtime_error when it cannot listen.
  explicit SilentAgent(const std::string& home);
  ~SilentAgent();  // closes every connection and waits for its thread
  SilentAgent(const SilentAgent&) = delete;
  SilentAgent& operator=(const SilentAgent&) = delete;

  std::string SocketPath() const;
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace testpeers::agent
