/*
 * Backs up one local entry as a series of chunks and restores it from them. Backup writes the
 * common chunks first, then one chunk of extended attribute records, then the flags words that are
 * not zero. Restore passes each chunk to the common processor and afterwards applies ACL texts and
 * attributes itself, through the open target file. Attribute names are translated on the way out
 * by ToStream and on the way in by FromStream, and the resource fork is the one attribute that is
 * streamed instead of held in a single buffer.
 */
#include "core/file/unix/posix_backup.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/byte_order.h"
#include "core/file/file_errors.h"
#include "core/file/file_utils.h"
#include "core/file/unix/posix_error.h"
#include "core/file/unix/posix_file.h"

namespace {

// These are names as the stream has them; on Linux the fork is stored with "user." in front, so
// compare them with translated names only.
const char kResourceFork[] = "com.apple.ResourceFork";
const char kSecurity[] = "com.apple.system.Security";

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The resource fork read as a stream. Linux keeps it as one attribute value, read whole once.
class AppleResourceForkStreamI final : public i_file {
 public:
  AppleResourceForkStreamI(std::string path, std::string attribute)
      : path_(std::move(path)), attribute_(std::move(attribute)) {}
  // At the end of the value a read succeeds with `read` at 0. After a failure the kept error makes
  // each later read return at once, also with 0 bytes.
  void Read(void* buffer, size_t size, size_t& read) override {
    read = 0;
    if (HasError()) return;
    if (!loaded_) {
      loaded_ = true;
      // The first call only asks for the size. If the value shrinks before the second call, the
      // last resize cuts the string to what really arrived.
      ssize_t n = ::lgetxattr(path_.c_str(), attribute_.c_str(), nullptr, 0);
      if (n >= 0) {
        value_.resize(static_cast<size_t>(n));
        n = ::lgetxattr(path_.c_str(), attribute_.c_str(), value_.data(), value_.size());
      }
      if (n < 0) {
        m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead, path_.c_str(), kResourceFork);
        return;
      }
      value_.resize(static_cast<size_t>(n));
    }
    read = std::min(size, value_.size() - position_);
    std::memcpy(buffer, value_.data() + position_, read);
    position_ += read;
  }

 private:
  std::string path_;
  std::string attribute_;
  std::string value_;
  size_t position_ = 0;
  bool loaded_ = false;
};

// The resource fork written as a stream onto an open file: each write sets the whole value.
class AppleResourceForkStreamO final : public o_file {
 public:
  // The descriptor is borrowed and must stay open as long as this stream is written; the path
  // serves error reports only.
  AppleResourceForkStreamO(int fd, std::string path, std::string attribute)
      : fd_(fd), path_(std::move(path)), attribute_(std::move(attribute)) {}
  void Write(const void* data, size_t size, size_t& written) override {
    if (HasError()) return;
    // Written as a subtraction so that a huge `size` cannot wrap the sum. The difference cannot go
    // below zero, because this check keeps value_ within the bound.
    if (size > kMaxResourceFork - value_.size()) {
      // No file system can hold it as one attribute value: the write fails as the system would
      // refuse it, before the value is gathered in memory.
      errno = E2BIG;
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kWrite, path_.c_str(), kResourceFork);
      return;
    }
    // An attribute cannot be appended to, so the gathered value is set anew each time: two writes
    // of 1000 bytes set 1000 and then 2000 bytes. After the last write the attribute is complete,
    // and no closing step is needed.
    value_.append(static_cast<const char*>(data), size);
    if (::fsetxattr(fd_, attribute_.c_str(), value_.data(), value_.size(), 0) != 0) {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kWrite, path_.c_str(), kResourceFork);
      return;
    }
    written = size;
  }

 private:
  int fd_;
  std::string path_;
  std::string attribute_;
  std::string value_;
};

// One attribute record: head (name length with its zero, value length) and name.
std::string RecordHead(const std::string& name, uint64_t value_length) {
  // The string starts as zeros, which supplies the zero after the name. For "comment" with a
  // 5-byte value the name length is 8 and the head is 10 + 7 + 1 = 18 bytes. The name length has
  // 16 bits, so the caller must keep longer names away.
  std::string head(10 + name.size() + 1, '\0');
  auto* at = reinterpret_cast<unsigned char*>(head.data());
  Common::EncodeFixed16(at, static_cast<uint16_t>(name.size() + 1));
  Common::EncodeFixed64(at + 2, value_length);
  std::memcpy(at + 10, name.data(), name.size());
  return head;
}

Common::Error WriteAttributes(const std::string& path, file_backup_stream* chunk, const backup_file_params& params) {
  ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  // No attributes, or a file system that cannot list them, is no error: the chunk simply stays
  // empty.
  if (size <= 0) return Common::Error();
  std::vector<char> names(static_cast<size_t>(size));
  if (::llistxattr(path.c_str(), names.data(), names.size()) != size) return Common::Error();
  for (size_t at = 0; at < names.size();) {
    // The list is a run of zero-terminated names, so the constructor stops at the end of one and
    // the step below skips its zero.
    const std::string linux_name(names.data() + at);
    at += linux_name.size() + 1;
    // From here on two names are in use: the Linux name for system calls, and the stream name for
    // records and error reports.
    const std::string name = PosixXattrNames::ToStream(linux_name);
    // A name whose length with its zero does not fit the 16-bit field is left out.
    if (name.size() + 1 > 0xFFFF) continue;
    if (name == kResourceFork) {
      ssize_t fork = ::lgetxattr(path.c_str(), linux_name.c_str(), nullptr, 0);
      if (fork < 0) {
        return PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead, path.c_str(), name.c_str());
      }
      // The head goes out in a buffer of its own, with the size measured just now, and the fork's
      // bytes follow in further buffers.
      const std::string head = RecordHead(name, static_cast<uint64_t>(fork));
      std::unique_ptr<backup_buffer> buffer(chunk->AllocBuffer(static_cast<uint32_t>(head.size())));
      if (!buffer) return chunk->GetError();
      std::memcpy(buffer->data + buffer->offset, head.data(), head.size());
      buffer->length = static_cast<uint32_t>(head.size());
      chunk->WriteBuffer(buffer.get());
      // WriteBuffer's outcome is read from the chunk's error state, so it is checked after each
      // write, before more is added.
      if (chunk->HasError()) return chunk->GetError();
      AppleResourceForkStreamI fork_stream(path, linux_name);
      Common::Error error = BackupHelpers::BackupPlainStream(&fork_stream, chunk, params);
      if (!error.IsSuccess()) return error;
      continue;
    }
    ssize_t value_size = ::lgetxattr(path.c_str(), linux_name.c_str(), nullptr, 0);
    if (value_size < 0) {
      return PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead, path.c_str(), name.c_str());
    }
    // Head and value share one buffer. The value is read straight to its final place behind the
    // space for the head: for "comment" = "hello" it starts at offset 18 and the record takes 23
    // bytes.
    const size_t room = 11 + name.size() + static_cast<size_t>(value_size);
    std::unique_ptr<backup_buffer> buffer(chunk->AllocBuffer(static_cast<uint32_t>(room)));
    if (!buffer) return chunk->GetError();
    unsigned char* base = buffer->data + buffer->offset;
    ssize_t got =
        ::lgetxattr(path.c_str(), linux_name.c_str(), base + 11 + name.size(), static_cast<size_t>(value_size));
    if (got < 0) {
      return PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead, path.c_str(), name.c_str());
    }
    // The head is built after the value was read, because `got` can be smaller than the size asked
    // for before, and the record must state the bytes it really holds.
    const std::string head = RecordHead(name, static_cast<uint64_t>(got));
    std::memcpy(base, head.data(), head.size());
    buffer->length = static_cast<uint32_t>(head.size() + static_cast<size_t>(got));
    chunk->WriteBuffer(buffer.get());
    if (chunk->HasError()) return chunk->GetError();
  }
  return Common::Error();
}

// Writes one flags word as a chunk of 4 bytes. The one failure handed back is that of opening the
// chunk.
Common::Error Flag(backup_chunk_writer* writer, char type, uint32_t flags) {
  std::unique_ptr<file_backup_stream> stream(writer->OpenChunk(type));
  if (!stream) return writer->GetError();
  std::unique_ptr<backup_buffer> buffer(stream->AllocBuffer(4));
  if (buffer) {
    Common::EncodeFixed32(buffer->data + buffer->offset, flags);
    buffer->length = 4;
    stream->WriteBuffer(buffer.get());
  }
  static_cast<void>(stream->GetError());  // flags are extra: a failed write is not reported
  return Common::Error();
}

// Adds to the common restore the two chunk types that need an open local file: ACL texts and
// extended attributes.
class PosixRestoreChunkProcessor final : public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(ro_dir* dir, const unsigned short* dir_path, const unsigned short* name)
      : CommonRestoreChunkProcessor(dir, name), dir_path_(dir_path != nullptr ? dir_path : Common::String()) {
    // The path is joined by hand: "/a" and "b" give "/a/b", and "/a/" gets no second '/'. It is
    // used for error reports and for the default ACL; everything else goes through the descriptor.
    entry_path_ = ConvertFileNameToAscii(dir_path_.c_str());
    if (!entry_path_.empty() && entry_path_.back() != '/') entry_path_.push_back('/');
    entry_path_ += ConvertFileNameToAscii(name);
  }

  Common::Error ProcessChunk(char type, std::unique_ptr<i_file>& content, const restore_file_params& params) override {
    // Without a folder path (null was turned into empty in the constructor) the entry's own path
    // cannot be formed, so the restore stops at its first chunk.
    if (dir_path_.empty()) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kRead);
    Common::Error error = CommonRestoreChunkProcessor::ProcessChunk(type, content, params);
    if (!error.IsSuccess()) return error;
    // The target is asked for only after the common processing of the chunk. With no target, or
    // one that is not a local file, the cast gives null and the chunk counts as done; this is how
    // the attributes of a folder are passed over.
    auto* file = dynamic_cast<posix_base_file*>(GetTarget());
    if (file == nullptr) return error;
    if (type == BackupChunk::kAclText) return AclText(content.get(), file);
    if (type == BackupChunk::kExtendedAttributes) return Attributes(content.get(), file, params);
    return error;
  }

 private:
  Common::Error AclText(i_file* in, posix_base_file* file) {
    unsigned char head[8];
    // The chunk starts with two 32-bit words, the ACL type and the length of the text.
    in->Read(head, 8);
    if (in->HasError()) return in->GetError();
    const uint32_t type = Common::DecodeFixed32(head);
    const uint32_t length = Common::DecodeFixed32(head + 4);
    // The length comes from the stream, so it is checked before memory of that size is taken.
    if (length > kMaxAclText) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCorrupted);
    std::string text(length, '\0');
    in->Read(text.data(), length);
    if (in->HasError()) return in->GetError();
    // Cuts the text at its first zero, so that a text stored with a terminator and one without
    // parse alike.
    text.resize(std::strlen(text.c_str()));
    // Neither a text that does not parse nor a refused setting is reported.
    acl_t acl = acl_from_text(text.c_str());
    if (acl == nullptr) return Common::Error();
    // acl_set_fd can set only the access ACL; a default ACL has to be set by path.
    if (type == ACL_TYPE_ACCESS) {
      acl_set_fd(file->Descriptor(), acl);
    } else if (type == ACL_TYPE_DEFAULT) {
      acl_set_file(entry_path_.c_str(), ACL_TYPE_DEFAULT, acl);  // folders only; a file refuses
    }
    acl_free(acl);
    return Common::Error();
  }

  // Reads records until the chunk ends. Each record must be consumed in full, even when it is not
  // applied, or the next head would be read from the middle of a value.
  Common::Error Attributes(i_file* in, posix_base_file* file, const restore_file_params& params) {
    for (;;) {
      unsigned char head[10];
      bool ended = false;
      Common::Error error = RestoreHelpers::ReadRecordHead(in, head, 10, ended);
      // A chunk that ends between two records is the normal way out, with success; one that ends
      // inside a head is an error.
      if (!error.IsSuccess() || ended) return error;
      const uint32_t name_length = Common::DecodeFixed16(head);
      const uint64_t value_length = Common::DecodeFixed64(head + 2);
      std::string name(name_length, '\0');
      in->Read(name.data(), name_length);
      if (in->HasError()) return in->GetError();
      // The stored length counts the terminating zero; cutting at the first zero removes it, and
      // anything behind it.
      name.resize(std::strlen(name.c_str()));
      const std::string linux_name = PosixXattrNames::FromStream(name);
      if (name == kResourceFork) {
        // A length no stream can have is damage; any other is streamed, and the fork's stream
        // bounds it and reports a fork too large for the system as the write failure it is.
        if (value_length > static_cast<uint64_t>(INT64_MAX)) {
          return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCorrupted);
        }
        // The fork is written through the open file, while `name` and `linux_name` keep their two
        // roles: the first is compared, the second is set.
        AppleResourceForkStreamO fork(file->Descriptor(), entry_path_, linux_name);
        Common::Error error =
            RestoreHelpers::RestorePlainStream(in, &fork, static_cast<int64_t>(value_length), params.callback);
        if (!error.IsSuccess()) return error;
        continue;
      }
      // Checked before the allocation, so that a damaged length, say 1 TiB, is reported as
      // corruption and not tried as a memory request.
      if (value_length > kMaxAttributeValue) {
        return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCorrupted);
      }
      std::string value(static_cast<size_t>(value_length), '\0');
      in->Read(value.data(), value.size());
      if (in->HasError()) return in->GetError();
      if (name == kSecurity) {
        // An extended ACL has no Linux form (it always fails here); the entry is restored
        // without it.
        static_cast<void>(RestoreAppleBinaryAcl(file->Descriptor(), entry_path_.c_str(), value.data()));
        continue;
      }
      // A record without a name is skipped only here, after its value was read, so that the stream
      // stands at the next head.
      if (name.empty()) continue;
      if (::fsetxattr(file->Descriptor(), linux_name.c_str(), value.data(), value.size(), 0) != 0) {
        Common::Error error =
            PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kWrite, entry_path_.c_str(), name.c_str());
        // The exceptions are matched by stream name together with the error code; another failure
        // of the same attribute still ends the restore.
        const unsigned code = error.Code();
        const bool tolerated =
            (code == FileErrors::kUnsupported && (name == "security.selinux" || name == "trusted.pfcache")) ||
            (code == FileErrors::kWrite && name == "com.apple.rootless");
        if (!tolerated) return error;
      }
    }
  }

  Common::String dir_path_;
  std::string entry_path_;
};

}  // namespace

namespace PosixXattrNames {

namespace {

bool HasNamespace(const std::string& name) {
  return StartsWith(name, "user.") || StartsWith(name, "security.") || StartsWith(name, "trusted.") ||
         StartsWith(name, "system.");
}

}  // namespace

// ToStream and FromStream must be changed together: whatever loses "user." here must get it back
// there. Stripped, "user.system.x" would travel as "system.x" and return as a system attribute.
std::string ToStream(const std::string& linux_name) {
  // A user attribute whose own name looks like a namespace keeps its prefix, so that the
  // restore cannot take it for an attribute of that namespace.
  if (StartsWith(linux_name, "user.") && !HasNamespace(linux_name.substr(5))) return linux_name.substr(5);
  return linux_name;
}

std::string FromStream(const std::string& stream_name) {
  // The stream is outside input: only the user namespace and the POSIX ACLs (which the kernel
  // checks against the file's owner) are written as named. A name of the privileged security
  // and trusted namespaces, or of none, goes under "user." whole.
  if (StartsWith(stream_name, "user.") || StartsWith(stream_name, "system.")) return stream_name;
  return "user." + stream_name;
}

}  // namespace PosixXattrNames

// Takes the descriptor and the data without using them, so the result is the same for each ACL: a
// restore error with "unsupported" beneath it.
Common::Error RestoreAppleBinaryAcl(int, const char* path, const void*) {
  Common::Error error =
      PosixFileError(COMMON_LINE_TAG, FileErrors::kRestore, FileErrors::TextOf(FileErrors::kRestore), path);
  error.AddSuberror(FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported));
  return error;
}

Common::Error PosixBackupFile(rio_dir* dir, const file_identifier* id, const backup_file_params& params) {
  // The common chunks come first; if they fail, no attributes or flags are added.
  Common::Error error = BackupHelpers::CommonBackupFile(dir, id, params);
  if (!error.IsSuccess()) return error;
  // A null `id` means the folder itself, which has no entry name: `name` stays null and the path
  // is the folder's own.
  std::unique_ptr<i_dir::iterator> it(id != nullptr ? dir->GetIterator(id) : dir->GetSelfIterator());
  if (!it) return dir->GetError();
  Common::String full = dir->FullPath() != nullptr ? dir->FullPath() : Common::String();
  const unsigned short* name = id != nullptr ? it->FileName() : nullptr;
  // Joined without a separator, so the folder's path has to end in one.
  if (name != nullptr) full += name;
  std::string path = ConvertFileNameToAscii(full.c_str());
  // With a trailing '/' the l... calls would follow a symbolic link; "/" alone must keep its
  // slash.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  {
    // Opened even for an entry without attributes, which therefore gets an empty chunk. The block
    // ends the chunk's life before a flags chunk is opened.
    std::unique_ptr<file_backup_stream> chunk(params.writer->OpenChunk(BackupChunk::kExtendedAttributes));
    if (!chunk) return params.writer->GetError();
    error = WriteAttributes(path, chunk.get(), params);
    if (!error.IsSuccess()) return error;
    // No extended ACL beyond the POSIX ACL attributes on Linux: no "com.apple.system.Security".
  }
  const unsigned type = it->FileType();
  const bool self = id == nullptr;
  // Named entries get flags only as regular files or folders; other types, such as links, are left
  // out unless the directory object backs up itself.
  if (type == FT_REGULAR || type == FT_DIRECTORY || (self && type > FT_DIRECTORY)) {
    // "." stands for the folder itself where no entry name exists.
    static const unsigned short kDot[] = {'.', 0};
    const unsigned short* entry = name != nullptr ? name : kDot;
    uint32_t flags = 0;
    // A failed query and a word of zero are treated alike: no chunk is written, so a file system
    // without flags does not disturb the backup.
    if (GetExt2Flags(dir, entry, flags).IsSuccess() && flags != 0) {
      if (error = Flag(params.writer, BackupChunk::kExtFlags, flags); !error.IsSuccess()) return error;
    }
    // Cleared so that the second query does not start from the first one's word.
    flags = 0;
    if (GetMacFlags(dir, entry, flags).IsSuccess() && flags != 0) {
      if (error = Flag(params.writer, BackupChunk::kMacFlags, flags); !error.IsSuccess()) return error;
    }
  }
  return Common::Error();
}

Common::Error PosixRestoreFile(ro_dir* dir, const unsigned short* dir_path, const unsigned short* name,
                               const restore_file_params& params) {
  Common::Error result;
  {
    // The processor lives only in this block, so its destructor has run before the result is
    // looked at.
    PosixRestoreChunkProcessor processor(dir, dir_path, name);
    result = processor.DoRestore(params);
  }
  // An error that already is a restore error is passed on, which avoids wrapping it twice; any
  // other becomes its cause. A damaged record thus arrives as kRestore with kCorrupted beneath.
  if (result.IsSuccess() || result.Code() == FileErrors::kRestore) return result;
  Common::Error wrapped = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kRestore);
  wrapped.AddSuberror(result);
  return wrapped;
}
