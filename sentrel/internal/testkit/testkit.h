#pragma once
// Helpers of the data modules' tests: requests through a router without a server, a
// temporary working folder, and a capture of the log lines.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sentrel/internal/http/router/router.h"

namespace sentrel::testkit {

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
};

// Runs one request through the router, as the server would hand it over.
Reply Do(const http::Router& router, const std::string& method, const std::string& target,
         const std::string& body = "");

// The one temporary folder of sentrel's tests: a fresh folder under the temporary folder
// (TMPDIR, else /tmp), removed with the object; Chdir makes it the working folder (the stores
// open their files relative to it) until the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "sentrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Chdir();

 private:
  std::string path_;
  std::string oldCwd_;
};

// Captures the root logger's lines (debug and up) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // Lines holding every one of the parts.
  int CountAll(const std::vector<std::string>& parts) const;
  int Count(const std::string& part) const { return CountAll({part}); }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Count rows of a table in an SQLite file (opened read-only on its own connection).
long long RowCount(const std::string& dbFile, const std::string& table);

}  // namespace sentrel::testkit
