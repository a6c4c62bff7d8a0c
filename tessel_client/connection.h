#pragma once
// The transport to the agent: its Unix socket for the two requests marked for it, TCP to the
// location it reports for everything else.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tessel_client/handles_pool.h"
#include "tessel_client/request.h"

namespace tessel {

class JexConnection {
 public:
  virtual ~JexConnection() = default;
  // The reply body; a status outside 200 to 299 throws.
  std::string Perform(const JexRequest& request);
  // Every reply, whatever its status; only transfer failures throw.
  virtual JexResponse PerformNoAnalyze(const JexRequest& request) = 0;
  virtual std::string GetJexLocation() const = 0;
  virtual void RefreshLocation() = 0;
  virtual void AbortRunningRequests() = 0;
};

// Learns the location over the socket; its failure propagates.
std::shared_ptr<JexConnection> CreateJexConnection(const std::string& socket_path, uint16_t handle_limit);
// Ends the status transfer of every connection being made in the process (code 12); no
// client exists yet whose AbortAll could reach it. Never waits for a transfer.
void AbortConnectionsBeingMade();

std::string GetDefaultSocketPath();
std::string CombineUrlParts(const std::string& base, const std::string& part);
// The libcurl option that selects the method; code 6 for anything but the six methods.
CURLoption StrToMethod(const std::string& method);
// Retry-After seconds as milliseconds, saturating: a huge or negative header cannot wrap into
// a short or negative pause.
int64_t RetryAfterToMs(int64_t seconds);

class JexConnectionImpl : public JexConnection {
 public:
  JexConnectionImpl(const std::string& socket_path, uint16_t handle_limit);

  JexResponse PerformNoAnalyze(const JexRequest& request) override;
  std::string GetJexLocation() const override;
  void RefreshLocation() override;
  void AbortRunningRequests() override;

 private:
  std::string FetchLocation();
  JexResponse CurlRoundTrip(CURL* handle, const JexRequest& request);

  std::string socketPath_;
  CurlHandlesPool pool_;
  mutable std::mutex locationMu_;
  std::string location_;
};

}  // namespace tessel
