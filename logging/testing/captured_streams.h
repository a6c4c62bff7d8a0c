/*
 * Points descriptors 1 and 2 at temporary files, so output from C stdio and from direct writes is
 * both caught. Reading either stream first puts both back, so capture ends at the first read.
 */
#pragma once

// Sends both standard streams to files while it lives and hands back what each received.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace Logging::Testing {

class CapturedStreams {
 public:
  CapturedStreams() {
    // Text buffered before the capture must go to the original streams, not into the files.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      char path[] = "/tmp/logging_capture_XXXXXX";
      files_[i] = mkstemp(path);
      paths_[i] = path;
      // Index 0 stands for descriptor 1 and index 1 for descriptor 2.
      saved_[i] = dup(i + 1);
      dup2(files_[i], i + 1);
    }
  }
  ~CapturedStreams() {
    Restore();
    for (int i = 0; i < 2; ++i) {
      close(files_[i]);
      unlink(paths_[i].c_str());
    }
  }
  void Restore() {
    if (restored_) return;
    // Flushed before the switch back, or buffered text would miss the files.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      dup2(saved_[i], i + 1);
      close(saved_[i]);
    }
    restored_ = true;
  }
  std::string Out() { return Read(0); }
  std::string Err() { return Read(1); }

 private:
  std::string Read(int i) {
    Restore();
    std::ifstream in(paths_[i]);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  int files_[2];
  int saved_[2];
  std::string paths_[2];
  bool restored_ = false;
};

}  // namespace Logging::Testing
