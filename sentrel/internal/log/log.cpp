#include "sentrel/internal/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "sentrel/internal/log/logfmt.h"

namespace sentrel::log {

std::string_view LevelWord(Level l) {
  switch (l) {
    case Level::Crit:
      return "crit";
    case Level::Error:
      return "eror";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "dbug";
  }
  return "bad";
}

namespace {

void AppendPair(std::string& out, std::string_view key, const Value& v) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  v.AppendTo(out);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void AppendLine(std::string& out, const Record& r, bool withCaller);

// The most a thread keeps of the buffer of its longest line: a line that carried a large reply
// body does not hold its memory for the life of the thread.
constexpr std::size_t kKeptLineBytes = 16 * 1024;

class LineOutput : public Output {
 public:
  LineOutput(std::function<void(std::string_view)> sink, bool withCaller)
      : sink_(std::move(sink)), caller_(withCaller) {}
  void Write(const Record& r) override {
    // Every request may log: the line is built in a buffer the thread keeps, so a line costs
    // no allocation once the buffer has grown to the longest line.
    thread_local std::string line;
    line.clear();
    AppendLine(line, r, caller_);
    {
      std::lock_guard lk(mu_);
      sink_(line);
    }
    if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> sink_;
  bool caller_;
};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct State {
  std::vector<std::shared_ptr<Output>> outs;
  Level threshold = Level::Info;
};

std::shared_ptr<const State> DefaultState() {
  auto s = std::make_shared<State>();
  s->outs.push_back(NewStdoutOutput());
  return s;
}

// The outputs in force; replaced whole, read by every log call. A plain mutex, not
// atomic<shared_ptr>: the sanitizers understand it, and the section is a pointer copy.
class SharedState {
 public:
  std::shared_ptr<const State> load() const {
    std::lock_guard lk(mu_);
    return state_;
  }
  void store(std::shared_ptr<const State> s) {
    std::lock_guard lk(mu_);
    state_.swap(s);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_ = DefaultState();
};

SharedState& GlobalState() {
  static SharedState state;
  return state;
}

}  // namespace

namespace {
const std::string& Base(const Record& r) {
  if (r.formatted) return r.base;
  std::string& out = r.base;
  out.reserve(160);
  out.append("t=");
  AppendTime(out, r.time);
  out.append(" lvl=");
  out.append(LevelWord(r.level));
  out.append(" msg=");
  AppendEscaped(out, r.msg);
  if (r.ctx) {
    for (const auto& f : *r.ctx) AppendPair(out, f.key, f.value);
  }
  for (const auto& f : r.fields) AppendPair(out, f.key, f.value);
  r.formatted = true;
  return out;
}

void AppendLine(std::string& out, const Record& r, bool withCaller) {
  out.append(Base(r));
  if (withCaller) {
    out.append(" caller=");
    thread_local std::string c;
    c.assign(BaseName(r.loc.file_name()));
    c.push_back(':');
    char num[16];
    c.append(num, std::to_chars(num, num + sizeof num, r.loc.line()).ptr);
    AppendEscaped(out, c);
  }
  out.push_back('\n');
}

}  // namespace

std::string FormatLine(const Record& r, bool withCaller) {
  std::string out;
  AppendLine(out, r, withCaller);
  return out;
}

std::shared_ptr<Output> NewLineOutput(std::function<void(std::string_view line)> sink, bool withCaller) {
  return std::make_shared<LineOutput>(std::move(sink), withCaller);
}

std::shared_ptr<Output> NewStdoutOutput() {
  return NewLineOutput([](std::string_view l) { WriteAll(1, l); }, false);
}

Logger Logger::New(Fields fields) const {
  auto ctx = std::make_shared<std::vector<Field>>();
  ctx->reserve((ctx_ ? ctx_->size() : 0) + fields.size());
  if (ctx_) *ctx = *ctx_;
  ctx->insert(ctx->end(), fields.begin(), fields.end());
  Logger l;
  l.ctx_ = std::move(ctx);
  return l;
}

Logger Logger::New(std::vector<Field>&& fields) const {
  std::shared_ptr<std::vector<Field>> ctx;
  if (ctx_) {
    ctx = std::make_shared<std::vector<Field>>();
    ctx->reserve(ctx_->size() + fields.size());
    *ctx = *ctx_;
    ctx->insert(ctx->end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  } else {
    ctx = std::make_shared<std::vector<Field>>(std::move(fields));
  }
  Logger l;
  l.ctx_ = std::move(ctx);
  return l;
}

bool Logger::Enabled(Level lvl) const {
  return static_cast<int>(lvl) <= static_cast<int>(GlobalState().load()->threshold);
}

void Logger::Log(Level lvl, std::string_view msg, Fields f, Loc loc) const {
  auto st = GlobalState().load();
  if (static_cast<int>(lvl) > static_cast<int>(st->threshold)) return;
  Record r{std::chrono::system_clock::now(), lvl, msg, ctx_.get(), f, loc};
  // The record's text goes into a buffer the thread keeps from one record to the next (a
  // record logged while this one is written finds it taken and makes its own).
  thread_local std::string kept;
  r.base.swap(kept);
  r.base.clear();
  for (const auto& o : st->outs) o->Write(r);
  if (r.base.capacity() <= kKeptLineBytes) r.base.swap(kept);
}

const Logger& Root() {
  static const Logger root;
  return root;
}

void SetOutputs(std::vector<std::shared_ptr<Output>> outs, Level threshold) {
  auto s = std::make_shared<State>();
  s->outs = std::move(outs);
  s->threshold = threshold;
  GlobalState().store(std::move(s));
}

}  // namespace sentrel::log
