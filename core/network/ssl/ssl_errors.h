#pragma once

#include "core/common/error.h"

// Codes of the TLS layer (module 0x1E7, shared with the signed-request client) and the error
// kind that carries one entry of OpenSSL's per-thread error queue.
namespace Ostro::Ssl {

constexpr unsigned int kOpenSslLibraryError = 0x1E70007;
constexpr unsigned int kPreparingContextError = 0x1E70008;
constexpr unsigned int kCreateContextError = 0x1E7000B;
constexpr unsigned int kCreateSessionError = 0x1E7000C;
constexpr unsigned int kWriteError = 0x1E7000D;
constexpr unsigned int kReadError = 0x1E7000E;
constexpr unsigned int kReadLimitError = 0x1E7000F;
constexpr unsigned int kSetDescriptorError = 0x1E70010;
constexpr unsigned int kStartClientError = 0x1E70011;
constexpr unsigned int kStartServerError = 0x1E70012;
// A wait on the peer ended by the process's cancel (Common::Cancel).
constexpr unsigned int kCancelledError = 0x1E70013;

// The oldest entry of the calling thread's queue as an error chain (every later entry is the
// cause of the one before); success when the queue is empty. The queue is empty afterwards.
[[nodiscard]] Common::Error MakeSslError(const Common::LineTag& tag);

}  // namespace Ostro::Ssl

namespace Ostro {

// The block for opensslError followed by one block per entry still queued. Code 0 makes no
// block (success) but still empties the queue.
[[nodiscard]] Common::Error MakeOpenSslError(const Common::LineTag& tag, unsigned int code, const unsigned short* text,
                                             unsigned long opensslError);

}  // namespace Ostro

extern const ErrorMetaclass _ErrorMetaclass_OpenSslError;
