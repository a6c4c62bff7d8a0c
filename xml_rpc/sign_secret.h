#pragma once

#include <string>

// The account service's request signing secret: exactly 9 bytes, known to the service, read
// from a file at run time and never written into a request, a trace, an error or a log.
namespace Ostro::Rpc {

constexpr unsigned int kSignSecretError = 0x1E70013;
constexpr std::size_t kSignSecretSize = 9;
// Names the file to read instead of the one fixed in the build settings.
constexpr const char* kSignSecretFileVariable = "NUV_RPC_SIGN_SECRET_FILE";

// The secret from the file named by NUV_RPC_SIGN_SECRET_FILE, else from the build's default
// file, which must be owned by root with mode 0600. A file of another size, one that others
// may write, or one that cannot be read throws Common::Error kSignSecretError naming the file
// and the reason (never the content). Read on every call, so a rotated file takes effect.
std::string ReadSignSecret();

// The build's default file.
const char* DefaultSignSecretFile();

}  // namespace Ostro::Rpc
