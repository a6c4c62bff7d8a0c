/*
 * Lets tests run in one process without a server: requests go straight into the router, files live
 * in a folder that is deleted afterwards, and log lines are collected in memory. Rows are counted
 * through plain SQLite calls, apart from the store under test.
 */
#include "sentrel/internal/testkit/testkit.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "sentrel/internal/log/log.h"

namespace sentrel::testkit {

Reply Do(const http::Router& router, const std::string& method, const std::string& target, const std::string& body) {
  http::Request req(method, target);
  req.SetBody(body);
  http::ResponseWriter w;
  router.ServeHTTP(w, req);
  // A streamed body is read to its end, as the server sends it.
  std::string got = w.TakeBody();
  if (w.Streamed()) {
    auto src = w.TakeSource();
    while (!src(got)) {
    }
  }
  return Reply{w.StatusOrOK(), std::move(got), std::string(w.Header().Get("Content-Type"))};
}

TempDir::TempDir(const std::string& prefix) {
  std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  path_ = t;
}

TempDir::~TempDir() {
  // Back to where the test was; a folder that has gone meanwhile leaves the cwd as it is.
  if (!oldCwd_.empty()) (void)!chdir(oldCwd_.c_str());
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Chdir() {
  // Saved on the first call only: a second one would record the temporary folder itself, and the
  // destructor could not go back.
  if (oldCwd_.empty()) oldCwd_ = std::filesystem::current_path().string();
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : s_(std::make_shared<State>()) {
  // The output holds its own share of the state, so a line written after the capture is gone still
  // has somewhere to go.
  auto s = s_;
  log::SetOutputs({log::NewLineOutput(
                      [s](std::string_view line) {
                        std::lock_guard lk(s->mu);
                        s->lines.emplace_back(line);
                      },
                      false)},
                  log::Level::Debug);
}

LogCapture::~LogCapture() { log::SetOutputs({}, log::Level::Info); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(s_->mu);
  return s_->lines;
}

int LogCapture::CountAll(const std::vector<std::string>& parts) const {
  int n = 0;
  for (const auto& l : Lines()) {
    bool all = true;
    // With the parts "a" and "b", the line "ab" counts and "a" alone does not; an empty list of
    // parts counts every line.
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

long long RowCount(const std::string& dbFile, const std::string& table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  // Stays -1 when the query fails, which tells a missing table from an empty one (0).
  long long n = -1;
  // The table name comes from the test itself.
  const std::string sql = "SELECT COUNT(*) FROM \"" + table + "\"";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  // sqlite3_close refuses a connection that still has statements, so the statement goes first;
  // finalizing a null one does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

}  // namespace sentrel::testkit
