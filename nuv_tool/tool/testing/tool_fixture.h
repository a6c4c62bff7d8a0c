#pragma once
// The operations of the tool as a run uses them: the console captured, logging started in a
// folder of the test's own with the real library, the account service's peer over verified
// TLS. At the end every file the run wrote (the tool's logs, the agent library's logs) is
// searched for the secrets the test named.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/testing/temp_folder.h"
#include "nuv_tool/log/nuv_log.h"
#include "nuv_tool/session/session.h"
#include "nuv_tool/session/testing/thrown.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "repl_ui/testing/console_capture.h"
#include "tessel_client/testing/agent_fixture.h"
#include "testpeers/account_service/account_service.h"
#include "testpeers/account_service/test_certificates.h"
#include "xml_rpc/testing/secret_file.h"

namespace NuvTesting {

constexpr const char* kUser = "user@example.org";
constexpr const char* kPassword = "pw-Zq81!x";

inline testpeers::account_service::TestCertificates& Certificates() {
  static testpeers::account_service::TestCertificates certificates;
  return certificates;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The base64 lines of the private key in a PEM file: secrets that no log may hold.
inline std::vector<std::string> KeyLines(const std::string& pem) {
  std::vector<std::string> lines;
  const size_t begin = pem.find("PRIVATE KEY-----\n");
  if (begin == std::string::npos) return lines;
  std::istringstream in(pem.substr(begin + 17));
  for (std::string line; std::getline(in, line) && line.rfind("-----", 0) != 0;) lines.push_back(line);
  return lines;
}

inline Common::String U(const std::string& text) { return Common::ToString(text); }
inline std::string N(const Common::String& text) { return Common::ToStdString(text); }

class ToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SSL_CERT_FILE", Certificates().CaFile().c_str(), 1);
    home_ = std::make_unique<tessel::testing::ScopedEnv>("HOME", temp_.Path().c_str());
    ASSERT_TRUE(NuvLog::Initialize(false, temp_ / "logs", NuvLog::GivenFolder));
    testpeers::account_service::Options options;
    options.certPem = Certificates().Good().certPem;
    options.keyPem = Certificates().Good().keyPem;
    options.secret = XmlRpcTesting::kTestSecret;
    account_ = std::make_unique<testpeers::account_service::AccountService>(options);
    account_->AddAccount(kUser, {kPassword});
    options_.serverUrl = U("https://localhost:" + std::to_string(account_->Port()) + "/cloudkeep/1.1/");
    session_ = std::make_unique<NuvSession::Session>();
    ops_ = std::make_unique<NuvOperations>(*session_, options_);
    secrets_ = {kPassword, testpeers::account_service::Md5Hex(kPassword), XmlRpcTesting::kTestSecret};
  }

  void TearDown() override {
    EndRun();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.Path())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = ReadFile(entry.path().string());
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret in " << entry.path();
      }
    }
  }

  // Operations, then session, then logging, as the tool ends a run.
  void EndRun() {
    ops_.reset();
    session_.reset();
    NuvLog::Shutdown();
  }

  void SignIn() { (void)ops_->CommandLogin(U(kUser), U(kPassword)); }

  // Every data center's certificates come from the registration server on that port.
  void RedirectToRegistration(int port, const std::string& clientId) {
    testpeers::account_service::Rule redirect;
    redirect.status = "OK";
    redirect.description = "Redirect";
    redirect.data = "<Url>https://localhost:" + std::to_string(port) + "/register?cipher=" + clientId +
                    "</Url><WebRestoreHost>restore.example.test</WebRestoreHost>";
    account_->Script("GetRedirect", redirect);
  }

  std::string Log(const std::string& stem) const {
    return ReadFile(temp_ / ("logs/" + stem + NuvLog::GetLogTimestamp() + ".log"));
  }

  CommonTesting::TempFolder temp_;
  ReplUiTesting::ConsoleCapture console_;
  XmlRpcTesting::SecretFile secret_;
  std::unique_ptr<tessel::testing::ScopedEnv> home_;
  std::unique_ptr<testpeers::account_service::AccountService> account_;
  NuvOptions options_;
  std::unique_ptr<NuvSession::Session> session_;
  std::unique_ptr<NuvOperations> ops_;
  std::vector<std::string> secrets_;
};

}  // namespace NuvTesting
