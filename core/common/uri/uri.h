#pragma once

#include "core/common/error.h"
#include "core/common/mutex.h"
#include "core/common/string.h"

namespace Common {

// The parsed form of an absolute URI. File-system paths (POSIX, drive-letter, UNC) become
// "file:" URIs; ftp, smb and nfs addresses are escaped before they are parsed. The parts are
// kept percent-decoded; the password of the user information is never kept.
//
// Failures are Common::Error values of module 0x26 (see uri_errors.h), thrown by value.
class Uri {
 public:
  explicit Uri(const String& text);
  Uri(const Uri& other);
  // Takes the parts and leaves other empty, with port -1 and its revalidation flag set.
  Uri& operator=(Uri&& other);
  ~Uri();

  String Host() const { return host_; }
  int Port() const { return port_; }
  String Path() const { return path_; }
  String Query() const { return query_; }

  // Stores the decoded path as it is; the next AsString checks the printed form by parsing it.
  void SetPath(const String& path);

  // The text form; after SetPath (or in a moved-from object) the printed text is parsed once
  // and its error thrown.
  String AsString() const;

 private:
  // Serialises the lexer runs of this object.
  mutable Mutex mutex_;
  String scheme_;
  String username_;
  String host_;
  int port_ = -1;
  String path_;
  String query_;
  String fragment_;
  mutable bool revalidate_ = false;
};

}  // namespace Common
