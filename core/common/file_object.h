#pragma once

#include "core/common/error.h"

// The request record of IOCTL; the file layer defines it.
struct ioctl_argument;

// Root of every file, directory and iterator object, derived from virtually. Objects of the
// file model do not throw: a failed operation stores its error here and reports failure, and
// the caller takes the error with GetError.
class file_object {
 public:
  file_object() noexcept = default;
  virtual ~file_object();

  // Extension request. The default stores 0x4000E "The operation is not supported." unless an
  // error is already stored; it neither reads nor writes the request.
  virtual void IOCTL(ioctl_argument& argument);

  // Returns the stored error and leaves success in its place.
  Common::Error GetError() noexcept;

  // The stored error, without taking it.
  const Common::Error& StoredError() const noexcept { return m_error; }
  bool HasError() const noexcept { return !m_error.IsSuccess(); }

 protected:
  // Derived classes assign it directly when an operation fails.
  Common::Error m_error;
};

// Codes of module 4 (the file layer) that the core library itself raises.
constexpr unsigned int kFileEofCode = 0x40002;
constexpr unsigned int kFileUnsupportedCode = 0x4000E;
