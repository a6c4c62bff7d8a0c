/*
 * Reads the signing secret from a file after checking the file's type, permissions and size, in
 * that order. The first check that fails throws through Refuse, so the caller gets either all nine
 * bytes or an exception.
 */
#include "xml_rpc/sign_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/common/error.h"

namespace Ostro::Rpc {

namespace {

// Does not return, so the descriptor must be closed before the call.
[[noreturn]] void Refuse(const std::string& path, const std::string& reason) {
  const std::string text = "The request signing secret file " + path + " " + reason + ".";
  throw Common::Error(COMMON_LINE_TAG, kSignSecretError, text.c_str());
}

}  // namespace

const char* DefaultSignSecretFile() { return NUV_RPC_SIGN_SECRET_DEFAULT_FILE; }

std::string ReadSignSecret() {
  const char* named = std::getenv(kSignSecretFileVariable);
  // A variable set to an empty value counts as unset.
  const bool fromEnvironment = named != nullptr && *named != '\0';
  const std::string path = fromEnvironment ? named : DefaultSignSecretFile();
  // The checks run on the opened descriptor, so the file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) Refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Refuse(path, "is not a regular file");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    Refuse(path, "is writable by others");
  }
  // The mask 07777 includes the set-id and sticky bits, so mode 04600 is refused as well.
  if (!fromEnvironment && (st.st_uid != 0 || (st.st_mode & 07777) != 0600)) {
    ::close(fd);
    Refuse(path, "must be owned by root with mode 0600");
  }
  if (st.st_size != static_cast<off_t>(kSignSecretSize)) {
    ::close(fd);
    Refuse(path, "must hold exactly 9 bytes");
  }
  std::string secret(kSignSecretSize, '\0');
  size_t got = 0;
  // A read may deliver less than asked, say 4 bytes and then 5; an interrupted one is repeated.
  while (got < secret.size()) {
    const ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Catches a file that shrank after its size was checked.
  if (got != kSignSecretSize) Refuse(path, "could not be read whole");
  return secret;
}

}  // namespace Ostro::Rpc
