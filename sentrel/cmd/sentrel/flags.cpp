/*
 * Turns the command-line arguments into a Flags record, or into an exit code with a text for the
 * user. One table of known flags feeds both the lookup and the usage text, while the assignment to
 * the Flags fields is written out by name, so a new flag needs a change in both places. Parsing
 * stops at the first error, whose message goes ahead of the usage in `err`; on success `err` is
 * left as it was.
 */
#include <charconv>
#include <string_view>

#include "sentrel/cmd/sentrel/app.h"

namespace sentrel::app {

namespace {

struct FlagDef {
  std::string_view name;
  bool isBool;
  std::string_view usage;
};

// In the order the usage text lists them (sorted by name).
constexpr FlagDef kFlags[] = {
    {"dev", true, "development mode: fixed configuration on 127.0.0.1:8890, no log file, no agent needed"},
    {"http-logs", true, "write http transport logs"},
    {"scanRetention", false, "retention for scan reports"},
    {"verbose", true, "verbose logs"},
};

std::string Usage() {
  std::string u = "Usage of sentrel:\n";
  for (const auto& f : kFlags) {
    u += "  -";
    u += f.name;
    if (!f.isBool) u += " int";
    u += "\n    \t";
    u += f.usage;
    // Repeats the initial value of Flags::scanRetention, so the two must change together.
    if (f.name == "scanRetention") u += " (default 10000)";
    u += "\n";
  }
  return u;
}

// `out` is written only on a match; other spellings, such as "yes" or "tRUE", are refused.
bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Decimal, or with a 0x, 0o, 0b or leading-0 base prefix; underscores only with a prefix.
bool ParseInt(std::string_view s, int& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0x10" gives base 16 with "10" left, so 16; "010" gives base 8 with "10" left, so 8. A lone
  // "0" is too short for a prefix and stays decimal.
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O')
      base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  std::string digits;
  for (char c : s) {
    // In base 10 the underscore is kept, so from_chars stops at it and "1_000" is refused.
    if (c == '_' && base != 10) continue;
    digits.push_back(c);
  }
  if (digits.empty()) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  if (neg) v = -v;
  // 3000000000 fits a long long but is refused here, before the cast could change it.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args, std::string& err) {
  ParsedFlags r;
  auto fail = [&](std::string msg) {
    err = msg + "\n" + Usage();
    r.exitCode = 2;
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The first argument that is not a flag ends the flags; it and the rest are ignored.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(a));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      err = Usage();
      r.exitCode = 0;
      return r;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (f.name == name) def = &f;
    }
    if (!def) return fail("flag provided but not defined: -" + std::string(name));
    if (def->isBool) {
      // A bool flag never takes the next argument: "-dev false" sets dev, then stops at "false".
      bool b = true;
      if (value && !ParseBool(*value, b)) {
        return fail("invalid boolean value \"" + std::string(*value) + "\" for -" + std::string(name) +
                    ": parse error");
      }
      if (name == "dev")
        r.flags.dev = b;
      else if (name == "verbose")
        r.flags.verbose = b;
      else
        r.flags.httpLogs = b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Taken even when it begins with a dash: "-scanRetention -5" gives -5.
      value = args[++i];
    }
    int v = 0;
    if (!ParseInt(*value, v)) {
      return fail("invalid value \"" + std::string(*value) + "\" for flag -" + std::string(name) + ": parse error");
    }
    r.flags.scanRetention = v;
  }
  return r;
}

}  // namespace sentrel::app
