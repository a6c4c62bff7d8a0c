// The views of the agent's YAML files on arbitrary file contents: each input becomes every
// file of a scratch agent home, then the views load it and the registration is stored
// (migrating it). Everything ends in values or a library error, never in a crash or a hang.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tessel_client/agent_config.h"
#include "tessel_client/config_parser.h"
#include "tessel_client/jex_error.h"
#include "tessel_client/settings.h"

namespace {

const std::string& Home() {
  static const std::string home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessel-yaml-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    setenv("TESSEL_HOME", tmpl.c_str(), 1);
    std::filesystem::create_directories(tmpl + "/etc");
    std::filesystem::create_directories(tmpl + "/var/tessel");
    tessel::GlobalSettings.logFunction = [](const char*, void*) {};
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(getenv("TESSEL_HOME"), ec);
    });
    return tmpl;
  }();
  return home;
}

void Put(const std::string& relative, const std::string& text) {
  std::ofstream(Home() + "/" + relative, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* f : {"etc/tessel.yaml", "var/tessel/reg.yml", "var/tessel/oauth.yml", "var/tessel/http-proxy.yaml"})
    Put(f, text);
  jex_error_free(tessel::HandleErrors([] { tessel::TesselConfig t; }));
  jex_error_free(tessel::HandleErrors([] { tessel::HttpProxyConfig p; }));
  jex_error_free(tessel::HandleErrors([] {
    tessel::RegConfig r;
    r.Store();
    tessel::RegConfig again;
  }));
  jex_error_free(tessel::HandleErrors([&] {
    tessel::ConfigParser p("reg");
    (void)p.GetValue(text.substr(0, 64), "");
    p.DeleteValue(text.substr(0, 64));
  }));
  return 0;
}
