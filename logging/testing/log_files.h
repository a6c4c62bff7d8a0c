#pragma once

// Readers of log files and a fixture for the file channel tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/manager.h"
#include "logging/testing/temp_folder.h"

namespace Logging::Testing {

// Every test starts and ends with an empty channel table and a log folder of its own.
class FileChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    GetLogger().RemoveAllChannels();
    GetLogger().SetDefaultChannelName("debugger");
    GetLogger().ClearStoppingMarkForTesting();
  }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One gzip member of a chunk file as found on disk.
struct Member {
  std::size_t offset = 0;
  std::size_t compressedLength = 0;
  std::string header;  // the 10 header bytes
  std::string text;
};

// Splits a chunk file into its members; ok is false when a member does not inflate cleanly.
inline std::vector<Member> ReadMembers(const std::string& bytes, bool& ok) {
  std::vector<Member> members;
  ok = true;
  std::size_t at = 0;
  while (at < bytes.size()) {
    Member member;
    member.offset = at;
    member.header = bytes.substr(at, 10);
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
    z.avail_in = static_cast<uInt>(bytes.size() - at);
    char buffer[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      member.text.append(buffer, sizeof buffer - z.avail_out);
    }
    const std::size_t used = bytes.size() - at - z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
      ok = false;
      return members;
    }
    member.compressedLength = used;
    members.push_back(member);
    at += used;
  }
  return members;
}

inline std::string Unzip(const std::string& path, bool& ok) {
  std::string text;
  for (const Member& member : ReadMembers(ReadFile(path), ok)) text += member.text;
  return text;
}

// The output of a shell command (used with zcat, the reader people use on these files).
inline std::string Run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

inline void Log(const char* channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
inline void Log(const char* channel, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logging_LogWithTag(channel, level, _log_line_tag{"f.cpp", "void f()", 1}, format, args);
  va_end(args);
}

// True when line is exactly "<word> <who> line <n> <tail>"; who and n are taken from it.
inline bool ParseNumberedLine(const std::string& line, const char* word, const char* tail, int& who, int& n) {
  const std::string format = std::string(word) + " %d line %d";
  if (std::sscanf(line.c_str(), format.c_str(), &who, &n) != 2) return false;
  char rebuilt[512];
  std::snprintf(rebuilt, sizeof rebuilt, "%s %d line %d %s", word, who, n, tail);
  return line == rebuilt;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace Logging::Testing
