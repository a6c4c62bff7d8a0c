// The storage server as a program: it makes its PKI, serves the storage client with the client
// certificate it made, answers on its control socket and ends cleanly on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testpeers/storage_server/storage_fixture.h"

namespace {

// Gives an empty string for a file that can't be opened, so the test can poll for a file that
// isn't there yet and read "empty" as "not ready".
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StorageServerProgram, ServesWithTheCertificatesItMade) {
  const char* bin = getenv("STORAGE_SERVER_BIN");
  ASSERT_NE(nullptr, bin);
  // mkdtemp replaces the six X characters in place, so it needs a writable string; the result is
  // copied to root afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "storage-server-program.XXXXXX").string();
  ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
  const std::string root = tmpl;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child sends its stdout to /dev/null and becomes the server. If execl fails, _exit ends it
  // at once, so the child doesn't go on to run the rest of the test as a second copy.
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl(bin, bin, "--root", root.c_str(), "--make-pki", "--account", "carol", nullptr);
    _exit(127);
  }
  std::string port;
  // The port file signals that the server is ready. 200 tries of 25 ms give it about 5 seconds to
  // appear.
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port = Slurp(root + "/port");
  }
  ASSERT_FALSE(port.empty());
  port.erase(port.find('\n'));
  namespace fs = std::filesystem;
  // Exactly 0600 is expected: one bit for group or others fails the comparison, since the file
  // holds a private key.
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(root + "/pki/client.pem").permissions() & fs::perms::all);

  // The client certificate file holds the certificate and its key, as the tool's files do.
  const std::string pem = Slurp(root + "/pki/client.pem"), ca = Slurp(root + "/pki/ca.pem");
  testpeers::pki::Key key = testpeers::pki::Key::FromPem(pem);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(nullptr, x);
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why xd is released
  // with OPENSSL_free once it has been copied into der.
  unsigned char* xd = nullptr;
  int xn = i2d_X509(x, &xd);
  X509_free(x);
  std::string der(reinterpret_cast<char*>(xd), static_cast<size_t>(xn)), kder = testpeers::storage::KeyDer(key);
  OPENSSL_free(xd);

  pylon_process* proc = pylon_process_alloc("program-test");
  ASSERT_EQ(0, pylon_move_to_coroutine(proc));
  quarry_client* c = quarry_client_alloc();
  // The host alone: the port comes from QUARRY_DEFAULT_PORT, as for callers that pass no port.
  setenv("QUARRY_DEFAULT_PORT", port.c_str(), 1);
  ASSERT_EQ(0, quarry_client_set_host(c, "localhost"));
  ASSERT_EQ(0, quarry_client_add_trusted_certs_from_buffer(c, 1, ca.data(), ca.size()));
  ASSERT_EQ(0, quarry_client_load_auth_from_der_blobs(c, der.data(), der.size(), kder.data(), kder.size(), 0));
  quarry_file* f = nullptr;
  ASSERT_EQ(0, quarry_file_open(c, &f, "/hello.txt", QUARRY_O_WRONLY | QUARRY_O_CREAT));
  quarry_iovec v{"hello", 5};
  EXPECT_EQ(5, quarry_file_pwrite(f, 0, &v, 1));
  EXPECT_EQ(0, quarry_file_sync(f, 0));
  EXPECT_EQ(0, quarry_file_close(f));
  quarry_client_put(c);
  pylon_move_from_coroutine();
  pylon_process_free(proc);
  // The variable belongs to the whole process, so it is removed before another test could pick up
  // this server's port.
  unsetenv("QUARRY_DEFAULT_PORT");
  // The folder name comes from the --account argument: the server took "carol" from the client
  // certificate.
  EXPECT_EQ("hello", Slurp(root + "/accounts/carol/hello.txt"));

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::string sock = root + "/control.sock";
  memcpy(u.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&u), sizeof u));
  ASSERT_EQ(6, write(fd, "stats\n", 6));
  std::string answer;
  char buf[4096];
  // A stream socket may deliver the answer in pieces, so reading goes on until the closing "ok"
  // line, the end of the stream or an error.
  while (answer.find("ok\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_NE(std::string::npos, answer.find("pwrite count=1 errors=0 in=")) << answer;

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // WIFEXITED tells a server that handled SIGTERM and exited by itself from one the signal killed.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::filesystem::remove_all(root);
}

}  // namespace
