/*
 * Turns YAML text into a Config and checks the addresses and paths that go with it. Load reads the
 * file and hands its text to Parse, which refuses a text without a document, decodes the known
 * keys into a zeroed Config and fills in defaults last, so the defaults see the values the text
 * left at 0. Failures come back as Err, and an exception yaml-cpp throws while loading the text is
 * turned into one. JoinPath and ValidateBindAddress work on text alone and touch neither the disk
 * nor the network.
 */
#include "sentrel/internal/cfg/cfg.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace sentrel::cfg {

namespace {

// A plain (unquoted) scalar that YAML resolves to something other than a text.
bool PlainNonText(const YAML::Node& n) {
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 8890 goes on to the tests below
  // while "8890" in quotes counts as text.
  if (n.Tag() != "?") return false;  // quoted or explicitly tagged
  const std::string& s = n.Scalar();
  // The comparison is exact: a spelling outside this list, such as tRue, stays a text.
  static const char* kWords[] = {"true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES", "no", "No",
                                 "NO",   "on",   "On",   "ON",    "off",   "Off",   "OFF", "y",   "Y",   "n",  "N"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  bool digits = true, dot = false;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] == '.' && !dot) {
      dot = true;
    } else if (s[k] < '0' || s[k] > '9') {
      digits = false;
      break;
    }
  }
  return digits && s != "." && s.substr(i) != ".";
}

Err TypeErr(const YAML::Node& n, std::string_view want) {
  // Mark counts lines from 0, the message from 1.
  return Err::New("yaml: line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal `" +
                  (n.IsScalar() ? n.Scalar() : std::string("<node>")) + "` into " + std::string(want));
}

Err ReadInt(const YAML::Node& n, int& out) {
  // A null leaves out as it was, so a key with no value acts like a missing key and can still get
  // its default.
  if (n.IsNull()) return {};
  if (!n.IsScalar() || n.Tag() == "!") return TypeErr(n, "int");
  std::string s = n.Scalar();
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // The base prefix comes after the sign: -0x10 is read as 10 in base 16 and negated to -16. A
  // bare 0x is too short for a prefix, stays decimal and fails at the x.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  }
  long long x = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x, base);
  // from_chars stops at the first character it can't use without an error, so the end must be
  // checked too: 1.5 stops at the dot and is refused.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return TypeErr(n, "int");
  if (neg) x = -x;
  // The range is checked in the wider type before the cast, so 2147483648 is an error and not a
  // wrapped negative number.
  if (x < INT32_MIN || x > INT32_MAX) return TypeErr(n, "int");
  out = static_cast<int>(x);
  return {};
}

Err ReadText(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar() || PlainNonText(n)) return TypeErr(n, "string");
  out = n.Scalar();
  return {};
}

// Values go straight into c as their keys are met, so after an error c may be half filled; Parse
// then returns the error and drops it.
Err Decode(const YAML::Node& root, Config& c) {
  if (root.IsNull()) return {};
  if (!root.IsMap()) return TypeErr(root, "config.Config");
  for (const auto& kv : root) {
    // A key that is a list or a map becomes "", which matches no branch and is skipped like an
    // unknown key.
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    const YAML::Node& v = kv.second;
    if (key == "listen") {
      if (v.IsNull()) continue;
      if (!v.IsMap()) return TypeErr(v, "config.Listen");
      for (const auto& l : v) {
        if (l.first.IsScalar() && l.first.Scalar() == "http") {
          if (auto e = ReadText(l.second, c.Listen.HTTP)) return e;
        }
      }
    } else if (key == "logRetention") {
      if (v.IsNull()) continue;
      if (!v.IsMap()) return TypeErr(v, "config.LogRetention");
      for (const auto& l : v) {
        const std::string k = l.first.IsScalar() ? l.first.Scalar() : "";
        Err e;
        if (k == "maxSize")
          e = ReadInt(l.second, c.LogRetention.MaxSize);
        else if (k == "oldCount")
          e = ReadInt(l.second, c.LogRetention.OldCount);
        else if (k == "daysCount")
          e = ReadInt(l.second, c.LogRetention.DaysCount);
        if (e) return e;
      }
    } else if (key == "scanRetention") {
      if (auto e = ReadInt(v, c.ScanRetention)) return e;
    }
  }
  return {};
}

// A 0 written in the file can't be told from a missing key, so both get the default. Negative
// values pass unchanged, and ScanRetention keeps its 0.
void ApplyDefaults(Config& c) {
  if (c.LogRetention.MaxSize == 0) c.LogRetention.MaxSize = 1;
  if (c.LogRetention.OldCount == 0) c.LogRetention.OldCount = 10;
  if (c.LogRetention.DaysCount == 0) c.LogRetention.DaysCount = 30;
}

}  // namespace

namespace {
// True when the text holds no YAML document at all: only blanks and comments.
bool NoDocument(const std::string& yaml) {
  std::size_t i = 0;
  while (i < yaml.size()) {
    std::size_t end = yaml.find('\n', i);
    if (end == std::string::npos) end = yaml.size();
    // The newline is not among the skipped characters, so on a blank line k lands on end and the
    // line counts as empty. A line of --- does count as a document.
    std::size_t k = yaml.find_first_not_of(" \t\r", i);
    if (k != std::string::npos && k < end && yaml[k] != '#') return false;
    i = end + 1;
  }
  return true;
}
}  // namespace

Result<Config> Parse(const std::string& yaml) {
  // Only the first document counts. A text without one reads as the end of input.
  if (NoDocument(yaml)) return Err::New("EOF");
  YAML::Node doc;
  try {
    // Load, not LoadAll: the first document is all we read, and LoadAll can spin on some
    // malformed later documents.
    doc = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return Err::New(std::string("yaml: ") + e.what());
  }
  Config c;
  if (auto e = Decode(doc, c)) return e;
  ApplyDefaults(c);
  return c;
}

Result<Config> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err::New("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  // An empty file sets the fail bit of ss, not of in, so it gets past the check below and Parse
  // answers EOF.
  ss << in.rdbuf();
  if (in.bad()) return Err::New("read " + path + ": " + std::strerror(errno));
  return Parse(ss.str());
}

namespace {
// Keeps the path's names as a stack: a name is pushed, ".." pops one, and empty or "." segments
// are dropped. Links on the disk are not looked at.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // With nothing to pop, a rooted path drops the "..", so /../m.log becomes /m.log, while a
      // relative one keeps it, so ../../a stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  // A relative path whose names all cancel out, such as a/.., becomes "." rather than an empty
  // text.
  return out.empty() ? "." : out;
}
}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Joining an empty dir with "/" would turn a relative name into a rooted one.
  if (dir.empty()) return CleanPath(name);
  return CleanPath(dir + "/" + name);
}

// Parse and ApplyDefaults play no part here, so the retention values must be spelled out.
Config DevConfig() {
  Config c;
  c.Listen.HTTP = "127.0.0.1:8890";
  c.LogRetention = {1, 10, 30};
  c.ScanRetention = 0;
  return c;
}

Err ValidateBindAddress(const std::string& addr) {
  std::string host, port;
  // host:port split at the last colon; a bracketed host may hold colons.
  Err split;
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string::npos) {
      split = Err::New("address " + addr + ": missing ']' in address");
    } else if (end + 1 == addr.size()) {
      split = Err::New("address " + addr + ": missing port in address");
    } else if (addr[end + 1] != ':') {
      split = Err::New("address " + addr + ": missing port in address");
    } else if (addr.find(':', end + 2) != std::string::npos) {
      split = Err::New("address " + addr + ": too many colons in address");
    } else {
      // For [::1]:8890 the bracket closes at index 4, so the host is the 3 characters from index 1
      // and the port starts at index 6.
      host = addr.substr(1, end - 1);
      port = addr.substr(end + 2);
    }
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
      split = Err::New("address " + addr + ": missing port in address");
    } else if (addr.find(':') != colon) {
      split = Err::New("address " + addr + ": too many colons in address");
    } else {
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
      if (host.find_first_of("[]") != std::string::npos || port.find_first_of("[]") != std::string::npos)
        split = Err::New("address " + addr + ": unexpected bracket in address");
    }
  }
  if (split) return Err::Wrap("failed to get listen port from address", split);
  std::string_view p = port;
  std::string_view digits = p;
  // Digits only (a minus sign is read, to be refused as out of range): the listener takes no
  // "+", so "+0" would pass here and then fail to open.
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // An empty port, trailing characters and a number too large for long long all end here; 65536
  // converts and is left to the range check.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Err::Wrap("failed to convert listen port to int",
                     Err::New("strconv.Atoi: parsing \"" + port + "\": invalid syntax"));
  }
  if (!p.empty() && p[0] == '-') v = -v;
  // A port the listener could never open is refused here, at start-up, with a plain text.
  if (v < 0 || v > 65535) {
    return Err::New("listen port " + std::to_string(v) + " out of range 0..65535");
  }
  return {};
}

}  // namespace sentrel::cfg
