/*
 * Loads one YAML file into a shared node tree, reads and edits that tree by path, and writes it
 * back through a temporary file. A path is cut into segments; reads and deletes go through Find
 * and Walk, which add nothing, while Set uses WalkCreating, which adds the missing steps. The
 * methods that touch the tree hold the one process-wide lock, and the private Find expects its
 * caller to hold it. Edits stay in memory until Store, and defined_ tells a missing document from
 * an empty one.
 */
#include "tessel_client/config_parser.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "tessel_client/settings.h"

namespace tessel {

namespace {

// One lock over all configuration work of the process; never taken twice by one thread.
std::mutex& Guard() {
  static std::mutex m;
  return m;
}

struct Segment {
  std::string name;
  bool indexed = false;
  int index = 0;
};

// Turns a path into steps, dropping empty parts and parts with an index but no name. For "list[1]"
// the bracket is at 4 and the size is 7, so the name is "list" and one character from position 5
// gives index 1. atoi reads a missing or non-numeric index as 0.
std::vector<Segment> Segments(const std::string& path) {
  std::vector<Segment> out;
  for (const std::string& s : SplitPath(path)) {
    if (s.empty()) continue;
    Segment seg;
    if (s.back() == ']') {
      seg.indexed = true;
      auto open = s.rfind('[');
      if (open == std::string::npos) {
        seg.name = s.substr(0, s.size() - 1);
      } else {
        seg.name = s.substr(0, open);
        seg.index = std::atoi(s.substr(open + 1, s.size() - open - 2).c_str());
      }
      if (seg.name.empty()) continue;
    } else {
      seg.name = s;
    }
    out.push_back(std::move(seg));
  }
  return out;
}

[[noreturn]] void NotFound(const std::string& path) {
  throw ConfigParserException("'" + path + "' parameter is not found");
}

// Without the create flag: the node, or nothing when a step is missing. Read through const
// nodes so that a lookup never adds an item to a sequence.
std::optional<YAML::Node> Walk(const YAML::Node& root, const std::vector<Segment>& segs) {
  // A YAML::Node is a handle to shared data: assigning to one that is bound writes into the
  // document, while reset only points the handle elsewhere. The steps below must therefore use
  // reset, or a lookup would overwrite the tree. With no segments the result is the root itself.
  YAML::Node cur = root;
  for (const auto& seg : segs) {
    const YAML::Node& c = cur;
    YAML::Node next = c[seg.name];
    if (!next.IsDefined()) return std::nullopt;
    if (seg.indexed) {
      const YAML::Node& n = next;
      YAML::Node item = n[seg.index];
      if (!item.IsDefined()) return std::nullopt;
      next.reset(item);
    }
    cur.reset(next);
  }
  return cur;
}

// The subscripts here are on non-const nodes, so a missing key is added on the way; the returned
// handle shares its data with the root.
YAML::Node WalkCreating(YAML::Node& root, const std::vector<Segment>& segs) {
  YAML::Node cur = root;
  for (const auto& seg : segs) {
    YAML::Node next = cur[seg.name];
    if (seg.indexed) {
      YAML::Node item = next[seg.index];
      next.reset(item);
    }
    cur.reset(next);
  }
  return cur;
}

const char* RelativePath(const std::string& name) {
  if (name == "tessel") return "etc/tessel.yaml";
  if (name == "info") return "var/run/tessel/tessel.info";
  if (name == "reg") return "var/tessel/reg.yml";
  if (name == "http-proxy") return "var/tessel/http-proxy.yaml";
  if (name == "oauth") return "var/tessel/oauth.yml";
  return nullptr;
}

// write may take only part of the data, so the loop goes on from what is done and repeats a call a
// signal interrupted. On failure errno is left for the caller's message.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ConfigParser::ConfigParser(const std::string& argument) {
  std::lock_guard lk(Guard());
  if (argument.empty()) throw ConfigParserException("config name is empty");
  // Only the part before the first slash counts: "reg/anything/else" gives "reg". Without a slash
  // find returns npos and the whole argument is the name.
  name_ = argument.substr(0, argument.find('/'));
  const char* relative = RelativePath(name_);
  if (!relative) throw ConfigParserException("'" + argument + "' config name is incorrect");
  path_ = ConcatPath(GetHomePath(), relative);
  try {
    root_ = YAML::LoadFile(path_);
    defined_ = true;
  } catch (const YAML::BadFile&) {
    // A missing file is no error: reads then give their fallbacks, and the first Set starts a
    // document.
    root_ = YAML::Node();
    defined_ = false;
  } catch (const YAML::ParserException& e) {
    throw ConfigParserException("Failed to parse config at '" + path_ + "' with error: " + e.what());
  }
}

ConfigParser::~ConfigParser() {
  std::lock_guard lk(Guard());
  // Members are destroyed after this body has released the lock, so the tree is let go here, while
  // the lock is still held.
  root_ = YAML::Node();
}

bool ConfigParser::operator!() const {
  std::lock_guard lk(Guard());
  return !defined_;
}

std::optional<YAML::Node> ConfigParser::Find(const std::string& path) const {
  if (!defined_) return std::nullopt;
  return Walk(root_, Segments(path));
}

template <class T>
T ConfigParser::Get(const std::string& path, const T& fallback) const {
  std::lock_guard lk(Guard());
  std::optional<YAML::Node> n = Find(path);
  // The fallback covers only a missing value; one that is present but does not convert makes as<T>
  // throw.
  return n ? n->as<T>() : fallback;
}

std::string ConfigParser::GetValue(const std::string& path) const {
  std::lock_guard lk(Guard());
  std::optional<YAML::Node> n = Find(path);
  if (!n) NotFound(path);
  return n->as<std::string>();
}

std::string ConfigParser::GetValue(const std::string& path, const std::string& fallback) const {
  return Get<std::string>(path, fallback);
}
bool ConfigParser::GetValue(const std::string& path, bool fallback) const { return Get<bool>(path, fallback); }
int ConfigParser::GetValue(const std::string& path, int fallback) const { return Get<int>(path, fallback); }

template <class T>
void ConfigParser::Set(const std::string& path, const T& value) {
  std::lock_guard lk(Guard());
  // After a missing file or a full delete the first write starts a new document, which Store will
  // then emit.
  if (!defined_) {
    root_ = YAML::Node();
    defined_ = true;
  }
  std::vector<Segment> segs = Segments(path);
  if (segs.empty()) {
    root_ = value;
    return;
  }
  YAML::Node target = WalkCreating(root_, segs);
  // The handle is bound to a node of the tree, so this assignment changes the document itself.
  target = value;
}

void ConfigParser::SetValue(const std::string& path, const std::string& value) { Set(path, value); }
void ConfigParser::SetValue(const std::string& path, bool value) { Set(path, value); }
void ConfigParser::SetValue(const std::string& path, int value) { Set(path, value); }

void ConfigParser::DeleteValue(const std::string& path) {
  std::lock_guard lk(Guard());
  // Drops the whole document; a Store after this writes an empty file.
  if (path.empty()) {
    root_ = YAML::Node();
    defined_ = false;
    return;
  }
  // "a/s[1]" splits into the parent "a" and the leaf "s[1]"; a path without a slash has the root
  // as its parent.
  auto slash = path.rfind('/');
  std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string leafText = slash == std::string::npos ? path : path.substr(slash + 1);
  std::optional<YAML::Node> parent = Find(parentPath);
  if (!parent) NotFound(parentPath);
  std::vector<Segment> leaf = Segments(leafText);
  if (leaf.empty()) {
    // An indexed leaf with an empty name removes nothing; an empty leaf names the key "".
    if (leafText.empty() || leafText.back() != ']') parent->remove(leafText);
    return;
  }
  if (leaf[0].indexed) {
    const YAML::Node& p = *parent;
    YAML::Node seq = p[leaf[0].name];
    // A bad index is reported, whereas removing a missing plain key does nothing. Items after the
    // removed one move down by one.
    if (!seq.IsDefined() || !seq.IsSequence() || leaf[0].index < 0 || static_cast<size_t>(leaf[0].index) >= seq.size())
      NotFound(path);
    seq.remove(leaf[0].index);
    return;
  }
  parent->remove(leaf[0].name);
}

void ConfigParser::Store() {
  std::lock_guard lk(Guard());
  (void)MakeDirRecursively(GetParentPath(path_));
  std::string text;
  if (defined_) {
    YAML::Emitter out;
    out << root_;
    if (!out.good()) throw ConfigParserException("Failed to emit config '" + path_ + "': " + out.GetLastError());
    text = out.c_str();
    text += '\n';
  }
  // Secrets are the owner's alone; the other files keep the mode a plain create gives them.
  const mode_t mode = name_ == "reg" || name_ == "oauth" ? 0600 : 0666;
  // The process id and a random number keep concurrent writers apart, and O_EXCL refuses a name
  // already in use. The file lies in the target's folder because rename cannot cross file systems.
  std::random_device rd;
  std::string temp = path_ + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(rd());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  auto fail = [&](const char* step) {
    // The reason is taken first, since close and unlink may change errno.
    std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw ConfigParserException("Failed to store config at '" + path_ + "': " + step + ": " + reason);
  };
  // Not through fail: no file was created here, and unlinking the name could remove someone
  // else's.
  if (fd < 0) throw ConfigParserException("Failed to store config at '" + path_ + "': open: " + std::strerror(errno));
  if (!WriteAll(fd, text)) fail("write");
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    // Keeps fail from closing the same descriptor a second time.
    fd = -1;
    fail("close");
  }
  fd = -1;
  if (::rename(temp.c_str(), path_.c_str()) != 0) fail("rename");
}

}  // namespace tessel
