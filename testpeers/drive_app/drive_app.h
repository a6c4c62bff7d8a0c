// The product's main application as the extension meets it: registers an update-event
// observer with a helper instance and answers the extension's browse, download and change
// requests from a fixture folder. Every event it receives is recorded and handed to a log
// callback. It can be told to fail or to stay silent for chosen identifiers, and to answer
// chosen listings late.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "standin/dispatch/dispatch.h"
#include "standin/xpc/connection.h"

namespace DriveApp {

struct Options {
  std::string fixture;
  // Register with the root instance instead of the user's own.
  bool privileged = false;
  std::set<std::string> fail_browse;
  std::set<std::string> fail_download;
  std::set<std::string> silent;  // browse and download requests for these get no answer
  std::set<std::string> slow;    // listings of these are answered after the delay
  std::chrono::milliseconds browse_delay{300};
  std::string service_name;  // default: the helper's
};

struct ReceivedEvent {
  std::string name;
  Xpc::Value data;
};

// The anchor of the fixture's one state; any other anchor is expired.
inline constexpr const char* kAnchor = "v1";
inline constexpr const char* kObserverRole = "main";
inline constexpr const char* kBrowseRefused = "Browsing refused by the drive app";
inline constexpr const char* kDownloadRefused = "Download refused by the drive app";

class App {
 public:
  using Log = std::function<void(const ReceivedEvent&)>;
  App(Options options, Log log);
  ~App();

  // Connects and registers; false with the reason when the registration got no reply.
  [[nodiscard]] bool Start(std::string& error);
  void Stop();

  std::vector<ReceivedEvent> Events() const;

  // The ContentItems of a fixture folder, or none when the identifier names nothing there.
  // Identifiers are paths inside the fixture; one that would leave it names nothing.
  std::optional<Xpc::Value::Array> Listing(const std::string& identifier) const;

 private:
  void OnEvent(const std::string& name, const Xpc::Value& data);
  void Browse(const std::string& identifier);
  void Download(const Xpc::Value& item, const std::string& path);
  void Changes(const Xpc::Value& data);
  // The description of the failure when the event could not be sent.
  [[nodiscard]] std::optional<std::string> Send(const char* name, Xpc::Value::Dictionary data);
  // Sends the event; one that cannot go is logged on standard error.
  void Post(const char* name, Xpc::Value::Dictionary data);
  std::optional<std::string> PathOf(const std::string& identifier) const;
  Xpc::Value ItemOf(const std::string& identifier, const std::string& path) const;

  const Options options_;
  const Log log_;
  std::shared_ptr<Dispatch::Queue> work_;
  mutable std::mutex m_;
  std::vector<ReceivedEvent> events_;
  std::shared_ptr<Xpc::Connection> connection_;
  std::shared_ptr<Xpc::Proxy> helper_;
};

}  // namespace DriveApp
