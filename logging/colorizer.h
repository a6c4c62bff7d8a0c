#pragma once

// Terminal colours for the console back end: escape sequences reach a stream only when it is a
// terminal.

#include <cstdio>

namespace Logging {

class Colorizer {
 public:
  explicit Colorizer(bool standardError);
  ~Colorizer();
  Colorizer(const Colorizer&) = delete;
  Colorizer& operator=(const Colorizer&) = delete;

  bool Active() const { return active_; }
  FILE* Stream() const { return stream_; }
  // Writes the sequence (null: the reset sequence) when active.
  void Escape(const char* sequence);

  // A colour sequence ESC '[' parameters 'm' at the cursor; on success the cursor moves past
  // the 'm'.
  static bool ParseSequence(const char*& cursor, int& attribute, int& foreground, int& background);

  // Tests make a stream count as a terminal or not.
  static void SetTerminalTestForTesting(bool (*isTerminal)(FILE* stream));

 private:
  FILE* stream_;
  bool active_;
};

}  // namespace Logging
