// Signed requests per second through the account client's whole road (request text and
// signature, poster, controller, TLS, reply parsing and status check) against one account
// service peer, over one kept-alive connection.
//   bench_cloud_rpc --body                   print the signed GetAccountInfo text on stdout
//   bench_cloud_rpc URL SECONDS              run GetInfo for that long, print requests/s
// Credentials: user@bench.test / bench-pw. SSL_CERT_FILE and NUV_RPC_SIGN_SECRET_FILE must be set.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "account_control/account.h"
#include "xml_rpc/method_call.h"
#include "xml_rpc/sign_secret.h"

int main(int argc, char** argv) {
  const Common::String user = Common::ToString("user@bench.test");
  const Common::String password = Common::ToString("bench-pw");
  if (argc == 2 && std::strcmp(argv[1], "--body") == 0) {
    // The same parameters GetInfo sends.
    Ostro::Rpc::MethodCall call("GetAccountInfo", Ostro::Rpc::Version11);
    call.AddParam(Ostro::Rpc::MethodCallParam("EmailAddress", user, Ostro::Rpc::SendPlain));
    call.AddParam(Ostro::Rpc::MethodCallParam("Password", password, Ostro::Rpc::SendMd5Hash));
    call.AddParam(Ostro::Rpc::MethodCallParam("ProductId", std::string("42"), Ostro::Rpc::SendPlain));
    call.AddParam(Ostro::Rpc::MethodCallParam("DeviceId", std::string("bench-device"), Ostro::Rpc::SendPlain));
    call.AddParam(Ostro::Rpc::MethodCallParam("ProductLocale", std::string("en_US"), Ostro::Rpc::SendPlain));
    std::cout << Common::ToStdString(call.CallAsXml(Ostro::Rpc::AlwaysWriteData));
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: bench_cloud_rpc --body | URL SECONDS\n";
    return 2;
  }
  AccountControl::HandlerArguments a;
  a.Credentials.User = user;
  a.Credentials.Password = password;
  a.ProductId = 42;
  a.DeviceId = Common::ToString("bench-device");
  a.Locale = Common::ToString("en_US");
  a.ServiceUri = Common::Uri(Common::ToString(argv[1]));
  const auto client = AccountControl::CreateHandler(a);
  const double seconds = std::stod(argv[2]);
  try {
    (void)client->GetInfo();  // connects once, outside the measurement
    long long n = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
      for (int i = 0; i < 50; ++i) (void)client->GetInfo();
      n += 50;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("%.0f\n", static_cast<double>(n) / elapsed);
  } catch (const Common::Error& e) {
    std::cerr << "bench_cloud_rpc: " << Common::ToStdString(e.Text()) << "\n";
    return 1;
  }
  return 0;
}
