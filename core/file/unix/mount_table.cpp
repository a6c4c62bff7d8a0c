/*
 * Finds the mount that holds a path. LookUpMount reads the whole mountinfo text, ParseMountInfo
 * turns it into entries line by line, and FindMountFor picks the deepest mount point containing
 * the resolved path. The entries keep the order of the text, and that order matters: it decides
 * between mounts stacked on the same point.
 */
#include "core/file/unix/mount_table.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace FileUnix {
namespace {

// The kernel writes space, tab, newline and backslash in paths as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    // A backslash without three octal digits after it, or with a value above one byte, is copied
    // as it stands. "\040" gives 4 * 8 + 0 = 32, a space, while "\400" would be 256 and stays
    // text.
    if (c == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char d = field[i + k];
        if (d < '0' || d > '7') {
          octal = false;
          break;
        }
        value = value * 8 + (d - '0');
      }
      if (octal && value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Splits at single spaces; the kernel never writes empty fields.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into `line`, so its text must outlive them.
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

bool ParseUnsigned(std::string_view text, unsigned int& out) {
  // Ten digits are enough for UINT_MAX (4294967295) and cannot overflow the 64-bit sum, so the
  // range check after the loop sees the true value.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > UINT_MAX) return false;
  out = static_cast<unsigned int>(value);
  return true;
}

bool ParseLine(std::string_view line, MountEntry& entry) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  auto fields = Fields(line);
  if (fields.size() < 7) return false;
  // The optional fields start at index 6 and vary in number, so type and source are counted from
  // the "-". In "22 1 252:0 / / rw shared:1 - ext4 /dev/vda rw" it stands at index 7, the type at
  // 8 and the source at 9.
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 2 >= fields.size()) return false;
  std::string_view dev = fields[2];
  size_t colon = dev.find(':');
  if (colon == std::string_view::npos) return false;
  // A failure from here on can leave `entry` half filled; ParseMountInfo drops it and starts each
  // line with a new one.
  if (!ParseUnsigned(dev.substr(0, colon), entry.major) || !ParseUnsigned(dev.substr(colon + 1), entry.minor)) {
    return false;
  }
  entry.mount_point = Unescape(fields[4]);
  if (entry.mount_point.empty() || entry.mount_point[0] != '/') return false;
  entry.type = Unescape(fields[dash + 1]);
  entry.source = Unescape(fields[dash + 2]);
  return true;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> table;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    MountEntry entry;
    if (ParseLine(text.substr(start, end - start), entry)) {
      table.push_back(std::move(entry));
    }
    start = end + 1;
  }
  return table;
}

namespace {

// A mount point without a trailing '/' (the kernel writes none, but be tolerant); "/" stays.
std::string_view Trimmed(std::string_view mp) {
  if (mp.size() > 1 && mp.back() == '/') mp.remove_suffix(1);
  return mp;
}

}  // namespace

const MountEntry* FindMountFor(const std::vector<MountEntry>& table, std::string_view path) {
  const MountEntry* best = nullptr;
  size_t best_length = 0;
  for (const auto& entry : table) {
    std::string_view mp = Trimmed(entry.mount_point);
    bool inside;
    // The root needs its own case: the boundary test below would look for a '/' at index 1 and
    // reject "/etc".
    if (mp == "/") {
      inside = !path.empty() && path[0] == '/';
    } else {
      inside = path.size() >= mp.size() && path.compare(0, mp.size(), mp) == 0 &&
               (path.size() == mp.size() || path[mp.size()] == '/');
    }
    // With >= a later mount of equal length replaces the earlier one it covers.
    if (inside && (best == nullptr || mp.size() >= best_length)) {
      best = &entry;
      best_length = mp.size();
    }
  }
  return best;
}

bool LookUpMount(const char* path, MountEntry& out, const char* mountinfo) {
  std::ifstream in(mountinfo);
  if (!in) return false;
  // Read to the end rather than by size, since files under /proc report a size of 0.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto table = ParseMountInfo(text);
  char* real = ::realpath(path, nullptr);
  // When realpath fails, as for a path that does not exist, the path is matched as given; a
  // relative one then matches no mount.
  std::string canonical = real != nullptr ? real : path;
  std::free(real);
  const MountEntry* entry = FindMountFor(table, canonical);
  if (entry == nullptr) return false;
  // `entry` points into the local table, so the result has to be copied out.
  out = *entry;
  return true;
}

}  // namespace FileUnix
