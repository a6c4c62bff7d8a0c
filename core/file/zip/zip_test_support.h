// Fixtures of the ZIP writer's tests: outputs that record or fail, and readers of the records.
#pragma once

#include <sys/wait.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/file/file.h"
#include "core/file/file_errors.h"

namespace ZipTest {

// Keeps every byte written; can fail once `fail_after` bytes have gone through.
class CaptureOutput : public o_file {
 public:
  void Write(const void* data, size_t size, size_t& written) override {
    if (HasError()) return;
    if (fail_after >= 0 && static_cast<int64_t>(bytes.size() + size) > fail_after) {
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kDiskFull);
      ++failures;
      return;
    }
    bytes.append(static_cast<const char*>(data), size);
    written = size;
  }
  std::string bytes;
  int64_t fail_after = -1;
  int failures = 0;
};

inline uint32_t U16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
inline uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }
inline uint64_t U64(const std::string& b, size_t at) {
  return U32(b, at) | static_cast<uint64_t>(U32(b, at + 4)) << 32;
}

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline void Save(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Exit status and output of a shell command.
inline int Run(const std::string& command, std::string* output = nullptr) {
  std::string text;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = ::pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bytes of a raw deflate stream, or "<bad>" when it does not end properly.
inline std::string Inflate(const std::string& raw, size_t expected) {
  z_stream s{};
  inflateInit2(&s, -15);
  std::string out(expected + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return rc == Z_STREAM_END ? out : "<bad>";
}

// Info-ZIP's unzip without its Unicode-path handling: Debian's build, once it has taken an
// entry's name from that block, skips 8 more bytes after a data descriptor as if the entry were
// ZIP64, and its overlap check then rejects every such archive. -UU keeps every other check
// (CRCs, sizes, offsets); zipinfo -v shows that the Unicode-path blocks are there.
inline const std::string kUnzip = "unzip -UU";

// Python's reader: checks every CRC and prints one member's bytes.
inline const std::string kPythonRead =
    "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
    "sys.stdout.buffer.write(z.read(sys.argv[2]))\"";

}  // namespace ZipTest
