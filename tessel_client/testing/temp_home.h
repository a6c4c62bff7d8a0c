/*
 * Makes a uniquely named folder under the system's temporary directory, which the object owns for
 * its lifetime; the file helpers take names relative to it, and writing creates the parent folders
 * needed.
 */
#pragma once
// A fresh agent home folder for one test, set as TESSEL_HOME and removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tessel_client/testing/agent_fixture.h"

namespace tessel::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessel-home-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so `tmpl` holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    env_ = std::make_unique<ScopedEnv>("TESSEL_HOME", dir_.c_str());
  }
  ~TempHome() {
    // The variable is undone first, so TESSEL_HOME does not name a folder that is already being
    // deleted.
    env_.reset();
    std::error_code ec;
    // The error_code form reports file system errors through `ec` instead of throwing out of a
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }
  void Write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    std::ofstream(Path(relative), std::ios::binary) << text;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool Exists(const std::string& relative) const { return std::filesystem::exists(Path(relative)); }

 private:
  std::string dir_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace tessel::testing
