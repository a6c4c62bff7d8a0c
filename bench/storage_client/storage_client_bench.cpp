// The storage client's files against a running storage server, as the archive code uses them:
// appends of 64 KiB through the plain append file and through the buffered one (the server's
// feature bit switched for each), each ending with a flush, under the server latency given; then
// the same file read back in 64 KiB reads with read-ahead announced, and in direct 4 MiB reads,
// without added latency. Prints "plain_append_mbps", "buffered_append_mbps",
// "readahead_read_mbps" and "direct_read_mbps" (decimal megabytes per second) and fails when
// the bytes read back differ from those written.
//   bench_storage_client ADDRESS CA_PEM CLIENT_PEM CONTROL_SOCKET MIB LATENCY_MS
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file/memory_file.h"
#include "core/network/quarry/append_file.h"
#include "core/network/quarry/certificate.h"
#include "core/network/quarry/client_setup.h"
#include "core/network/quarry/coroutine_call.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/readonly_file.h"
#include "core/network/quarry/request_timeout.h"

namespace {

constexpr size_t kAppend = 64 * 1024;
constexpr size_t kSmallRead = 64 * 1024;
constexpr size_t kBigRead = 4u << 20;
const Quarry::OpsTimeouts kTimeouts{60000, 60000};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One command on the server's control socket; its answer must start with "ok".
void Control(const std::string& socketPath, const std::string& line) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("control socket");
  const std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) Fail("control write");
  char answer[256] = {};
  const ssize_t n = read(fd, answer, sizeof answer - 1);
  close(fd);
  if (n < 2 || std::strncmp(answer, "ok", 2) != 0) Fail("control: " + line + ": " + answer);
}

// The client certificate as the storage client loads it from a certificate file.
Quarry::CertAuth ReadAuth(const std::string& pem) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  file->Write(pem.data(), pem.size());
  (void)file->Seek(0);
  Quarry::CertAuth auth;
  auth.Load(*Quarry::LoadCertificate(*file));
  return auth;
}

// A client per phase, so that each one learns the server's feature bits afresh.
class Session {
 public:
  Session(pylon_process* process, const std::string& address, const std::string& ca, const Quarry::CertAuth& auth)
      : process_(process) {
    Quarry::OnCoroutine(process_, [&] {
      client_ = quarry_client_alloc();
      if (client_ == nullptr || quarry_client_set_host(client_, address.c_str()) != 0 ||
          quarry_client_add_trusted_certs_from_buffer(client_, 1, ca.data(), ca.size()) != 0 ||
          Quarry::LoadAuth(client_, auth) != 0)
        Fail("client set-up");
    });
  }
  ~Session() {
    Quarry::OnCoroutine(process_, [&] { quarry_client_put(client_); });
  }

  quarry_file* Open(const char* path, int flags) {
    quarry_file* file = nullptr;
    const int rc = Quarry::OnCoroutine(process_, [&] {
      Quarry::File::RequestTimeout timeout(60000);
      return quarry_file_open(client_, &file, path, flags);
    });
    if (rc != 0) Fail(std::string("open ") + path);
    return file;
  }

 private:
  pylon_process* process_;
  quarry_client* client_ = nullptr;
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Appends `total` bytes of the stream in 64 KiB writes and flushes; the rate in MB/s.
double Append(Session& session, const char* path, const std::string& data, bool buffered) {
  std::unique_ptr<rio_file> file(
      Quarry::File::CreateAppendFile(session.Open(path, QUARRY_O_WRONLY | QUARRY_O_CREAT | QUARRY_O_TRUNC), kTimeouts));
  if ((dynamic_cast<Quarry::File::BufferedAppendFile*>(file.get()) != nullptr) != buffered)
    Fail("the server's feature bit did not pick the append file");
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t at = 0; at < data.size(); at += kAppend) file->Write(data.data() + at, kAppend);
  file->Flush();
  const double seconds = Seconds(t0);
  if (file->HasError()) Fail("append failed");
  return static_cast<double>(data.size()) / 1e6 / seconds;
}

double ReadBack(Session& session, const char* path, const std::string& data, bool readAhead) {
  Quarry::File::ReadonlyFile file(session.Open(path, QUARRY_O_RDONLY), kTimeouts);
  std::string got(data.size(), '\0');
  const size_t piece = readAhead ? kSmallRead : kBigRead;
  const auto t0 = std::chrono::steady_clock::now();
  if (readAhead) {
    Quarry::IoctlAdvise advise;
    advise.length = static_cast<int64_t>(data.size());
    file.IOCTL(advise.head);
  }
  size_t at = 0, done = 0;
  do {
    file.Read(got.data() + at, std::min(piece, data.size() - at), done);
    at += done;
  } while (done > 0 && at < data.size());
  const double seconds = Seconds(t0);
  if (file.HasError() || got != data) Fail("read back differs");
  return static_cast<double>(data.size()) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s ADDRESS CA_PEM CLIENT_PEM CONTROL_SOCKET MIB LATENCY_MS\n", argv[0]);
    return 2;
  }
  try {
    const std::string address = argv[1], ca = Slurp(argv[2]), control = argv[4];
    const Quarry::CertAuth auth = ReadAuth(Slurp(argv[3]));
    const size_t bytes = static_cast<size_t>(std::atoi(argv[5])) << 20;
    const int latency = std::atoi(argv[6]);
    std::string data(bytes, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(data.data() + i, &v, 8);
    }
    pylon_process* process = pylon_process_alloc("bench");

    Control(control, "latency " + std::to_string(latency));
    Control(control, "features 0");
    double plain = 0, buffered = 0;
    {
      Session session(process, address, ca, auth);
      plain = Append(session, "/plain.dat", data, false);
    }
    Control(control, "features 1");
    {
      Session session(process, address, ca, auth);
      buffered = Append(session, "/buffered.dat", data, true);
    }
    Control(control, "latency 0");
    double ahead = 0, direct = 0;
    {
      Session session(process, address, ca, auth);
      for (int round = 0; round < 3; ++round) {  // best of three: the first warms the page cache
        ahead = std::max(ahead, ReadBack(session, "/buffered.dat", data, true));
        direct = std::max(direct, ReadBack(session, "/buffered.dat", data, false));
      }
    }
    std::printf("plain_append_mbps %.2f\nbuffered_append_mbps %.2f\n", plain, buffered);
    std::printf("readahead_read_mbps %.1f\ndirect_read_mbps %.1f\n", ahead, direct);
    pylon_process_free(process);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_storage_client: %s\n", e.what());
  } catch (const Common::Error& e) {
    std::fprintf(stderr, "bench_storage_client: storage error 0x%x\n", e.Code());
  }
  return 1;
}
