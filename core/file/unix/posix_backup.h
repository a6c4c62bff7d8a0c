// Backup and restore of one local entry: the storage-neutral chunks plus extended attributes
// (POSIX ACLs travel as their system.posix_acl_* attributes; text ACLs of other producers are
// applied with libacl), the resource fork and the file flags. Run by the local directory's
// "BKUP" and "RSTR" requests.
#pragma once

#include <string>

#include "core/common/error.h"
#include "core/file/backup_stream.h"

Common::Error PosixBackupFile(rio_dir* dir, const file_identifier* id, const backup_file_params& params);
Common::Error PosixRestoreFile(ro_dir* dir, const unsigned short* dir_path, const unsigned short* name,
                               const restore_file_params& params);
// The extended ACL in external binary form: this system has none, so it reports "not
// supported" (the restore does not report it).
Common::Error RestoreAppleBinaryAcl(int fd, const char* path, const void* data);

namespace PosixXattrNames {
// "user.X" travels as "X", unless X itself begins with a namespace ("user.trusted.x" travels
// whole); the names of the other namespaces travel as they are.
std::string ToStream(const std::string& linux_name);
// Names of the user and system (POSIX ACL) namespaces are written as they are; every other
// name, those of the privileged security and trusted namespaces included, goes under "user.":
// a restore never writes a privileged attribute from what a stream says.
std::string FromStream(const std::string& stream_name);
}  // namespace PosixXattrNames
