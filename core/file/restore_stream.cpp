// Restore of one entry from a backup stream: the chunk processor and the restorer that makes
// the entry and applies its metadata. Backup is in backup_stream.cpp.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/common/byte_order.h"
#include "core/file/backup_stream.h"
#include "core/file/file_errors.h"
#include "core/file/file_utils.h"
#include "core/file/ioctl_requests.h"

// --- restore -------------------------------------------------------------------------------

namespace RestoreHelpers {

namespace {

// Without a callback a restore cannot be canceled.
bool Canceled(backup_callback* callback) { return callback != nullptr && callback->IsCanceled(); }
Common::Error CanceledError() { return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCanceled); }
Common::Error Corrupted() { return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCorrupted); }

int64_t DecodeI64(const unsigned char* at) { return static_cast<int64_t>(Common::DecodeFixed64(at)); }

// Exactly `size` bytes, or the chunk's error (0x40002 when it ends early).
Common::Error ReadExactly(i_file* in, void* buffer, size_t size) {
  in->Read(buffer, size);
  return in->GetError();
}

}  // namespace

// Reads a fixed-size head, joining short reads, and tells a proper end of the stream from a cut
// one. An end before the first byte sets ended and is no error; an end inside the head, say after
// 12 of 20 bytes, is kEof.
Common::Error ReadRecordHead(i_file* in, void* head, size_t size, bool& ended) {
  auto* bytes = static_cast<unsigned char*>(head);
  ended = false;
  size_t got = 0;
  for (;;) {
    size_t more = 0;
    in->Read(bytes + got, size - got, more);
    if (in->HasError()) return in->GetError();
    got += more;
    if (more == 0 || got == size) break;
  }
  if (got == 0) {
    ended = true;
    return Common::Error();
  }
  if (got < size) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kEof);
  return Common::Error();
}

// Copies at most size bytes. A source that ends earlier is a success, which is why ProcessChunk
// can pass INT64_MAX to mean the rest of the chunk.
Common::Error RestorePlainStream(i_file* source, o_file* target, int64_t size, backup_callback* callback) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kStreamBlock]);
  if (!buffer) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
  int64_t copied = 0;
  while (copied < size) {
    if (Canceled(callback)) return CanceledError();
    size_t got = 0;
    source->Read(buffer.get(), static_cast<size_t>(std::min<int64_t>(size - copied, kStreamBlock)), got);
    if (source->HasError()) return source->GetError();
    if (got == 0) return Common::Error();
    // The read may have taken long, so a cancel that came during it stops the block from being
    // written.
    if (Canceled(callback)) return CanceledError();
    target->Write(buffer.get(), got);
    if (target->HasError()) return target->GetError();
    if (callback != nullptr) callback->Progress(got);
    copied += static_cast<int64_t>(got);
  }
  return Common::Error();
}

// --- the restorer ---

EasyFileRestorer::EasyFileRestorer(ro_dir* dir, const unsigned short* name) : dir_(dir), name_(name) {}

// Undoes a failed restore. The target is released first, so that this object no longer holds the
// file when its name is removed. Nothing is removed when the restore succeeded or no kind was ever
// claimed.
EasyFileRestorer::~EasyFileRestorer() {
  target_.reset();
  if (error_.IsSuccess() || kind_ == kNothing) return;
  // A folder stays, also one this restore made: only an entry of another kind is half-made.
  if (kind_ != FT_DIRECTORY && made_) {
    // An entry that was there before and could not be replaced is not this restore's to remove.
    dir_->Remove(name_);
  }
  // Removing a half-made entry is tidying after a failure already reported; its own failure
  // would only hide that one.
  static_cast<void>(dir_->GetError());
}

// Lets the first caller fix the kind of the entry, before the entry is made. The caller goes on to
// create it only when this returns true with done false. A repeated claim of the same kind sets
// done, so a folder announced by both its attributes and its kind record is created once. A claim
// of another kind is corruption, and it is stored in error_ as well as returned.
bool EasyFileRestorer::Claim(int kind, Common::Error& result, bool& done) {
  done = false;
  if (kind_ == kNothing) {
    kind_ = kind;
    return true;
  }
  if (kind_ == kind) {
    done = true;
    result = Common::Error();
    return true;
  }
  result = Corrupted();
  error_ = result;
  return false;
}

// Moves the folder's error into error_, replacing what was there, even with success. A nonzero
// accepted names one code that counts as success; 0 accepts none.
Common::Error EasyFileRestorer::TakeDirError(unsigned accepted) {
  Common::Error error = dir_->GetError();
  if (!error.IsSuccess() && accepted != 0 && error.Code() == accepted) error = Common::Error();
  error_ = error;
  return error;
}

Common::Error EasyFileRestorer::CreateDirectory() {
  Common::Error result;
  bool done = false;
  // One return covers both ways out: result holds the corruption error after a conflict and
  // success after a repeat.
  if (!Claim(FT_DIRECTORY, result, done) || done) return result;
  dir_->CreateDir(name_, nullptr);
  Common::Error error = dir_->GetError();
  // Set before an existing folder is forgiven on the next line, so made_ stays false for a folder
  // that was already there.
  made_ = error.IsSuccess();
  error_ = error.Code() == FileErrors::kAlreadyExists ? Common::Error() : error;
  return error_;
}

Common::Error EasyFileRestorer::CreateRegularFile() {
  Common::Error result;
  bool done = false;
  if (!Claim(FT_REGULAR, result, done) || done) return result;
  // A symbolic link already at the name would send the data to wherever it points.
  if (auto* listing = dynamic_cast<i_dir*>(dir_)) {
    std::unique_ptr<i_dir::iterator> existing(listing->GetIterator(name_));
    if (existing && existing->FileType() == FT_SYMLINK) {
      dir_->Remove(name_);
      // If the link cannot be removed, the method returns before CreateO, so no data can go
      // through it.
      if (!TakeDirError(0).IsSuccess()) return error_;
    }
    static_cast<void>(listing->GetError());  // no entry at the name is the usual case
  }
  target_.reset(dir_->CreateO(name_, false, nullptr));
  // Set only from the outcome of CreateO, because the destructor takes made_ as leave to delete
  // whatever has this name.
  made_ = TakeDirError(0).IsSuccess();
  return error_;
}

Common::Error EasyFileRestorer::CreateDeviceNode(file_type kind, uint32_t mode, uint32_t major, uint32_t minor) {
  Common::Error result;
  bool done = false;
  if (!Claim(kind, result, done) || done) return result;
  dir_->CreateDeviceNode(name_, kind, mode, major, minor);
  made_ = TakeDirError(0).IsSuccess();
  return error_;
}

Common::Error EasyFileRestorer::CreateSymLink(const unsigned short* target) {
  Common::Error result;
  bool done = false;
  if (!Claim(FT_SYMLINK, result, done) || done) return result;
  dir_->CreateSymLink(name_, target, FT_SYMLINK, nullptr);
  made_ = TakeDirError(0).IsSuccess();
  return error_;
}

// --- the chunk processor ---

RestoreChunkProcessor::~RestoreChunkProcessor() = default;

// The processor and its restorer share the folder, which must outlive both: the restorer's
// destructor may still remove the entry through it.
CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(ro_dir* dir, const unsigned short* name)
    : dir_(dir), name_(name), restorer_(dir, name) {}

CommonRestoreChunkProcessor::~CommonRestoreChunkProcessor() = default;

// The kUnsupported result tells RestoreWindowsStreams to handle the record itself. Success would
// mean that the record's name and data were already consumed, because the loop then reads the next
// head at once; another error ends the restore.
Common::Error CommonRestoreChunkProcessor::ProcessWinntStream(i_file*, const win32_stream_id&, backup_callback*) {
  return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
}

// Handles one chunk. Chunks that tell the kind or carry data create the entry, while attributes,
// times, owner, permissions and flags are only stored, for Finish to apply once the content is
// written. An unknown type is passed over with success and its content left unread.
Common::Error CommonRestoreChunkProcessor::ProcessChunk(char type, std::unique_ptr<i_file>& content,
                                                        const restore_file_params& params) {
  i_file* in = content.get();
  Common::Error error;
  switch (type) {
    case BackupChunk::kDosAttributes: {
      unsigned char bytes[4];
      if (error = ReadExactly(in, bytes, 4); !error.IsSuccess()) return error;
      dos_attributes_ = Common::DecodeFixed32(bytes);
      // Bit 0x10 makes the entry a folder, created at once; the whole value is also kept for
      // Finish.
      if (dos_attributes_ & 0x10) return restorer_.CreateDirectory();
      return error;
    }
    case BackupChunk::kWindowsStreams:
    case BackupChunk::kData: {
      // Data that arrives before anything has named a kind makes a regular file.
      if (!restorer_.Created()) {
        if (error = restorer_.CreateRegularFile(); !error.IsSuccess()) return error;
      }
      o_file* target = restorer_.Target();
      if (target == nullptr) return error;  // made as another kind: the data has no place
      error = type == BackupChunk::kData ? RestorePlainStream(in, target, INT64_MAX, params.callback)
                                         : RestoreWindowsStreams(in, params.callback);
      if (error.IsSuccess()) {
        // Flushing here brings out a delayed write error while it can still fail the chunk.
        target->Flush();
        error = target->GetError();
      }
      return error;
    }
    case BackupChunk::kForeign:
      // Such content is not restored; it is tolerated only if an earlier chunk has already made
      // the entry.
      if (!restorer_.Created()) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
      return error;
    case BackupChunk::kTimes: {
      // Returns before the two time members are touched, so the times in the stream have no
      // effect.
      if (params.options & restore_file_params::kNoTimes) return error;
      unsigned char bytes[16];
      if (error = ReadExactly(in, bytes, 16); !error.IsSuccess()) return error;
      modification_time_ = DecodeI64(bytes);
      creation_time_ = DecodeI64(bytes + 8);
      return error;
    }
    case BackupChunk::kKind: {
      unsigned char head[20];
      if (error = ReadExactly(in, head, 20); !error.IsSuccess()) return error;
      const uint32_t size = Common::DecodeFixed32(head);
      // The size comes from the stream and includes these 20 bytes, so it is bounded before it
      // decides an allocation. A size of 28 leaves 8 bytes in rest; one below 20 leaves none, and
      // Finish then skips owner and permissions.
      if (size > kMaxKindRecord) return Corrupted();
      std::vector<unsigned char> rest(size > 20 ? size - 20 : 0);
      if (!rest.empty()) {
        if (error = ReadExactly(in, rest.data(), rest.size()); !error.IsSuccess()) return error;
      }
      kind_size_ = size;
      kind_type_ = Common::DecodeFixed32(head + 4);
      owner_ = Common::DecodeFixed32(head + 8);
      group_ = Common::DecodeFixed32(head + 12);
      permissions_ = Common::DecodeFixed32(head + 16);
      const uint32_t kind = kind_type_;
      if (kind == FT_DIRECTORY) return restorer_.CreateDirectory();
      if (kind == FT_CHAR_DEVICE || kind == FT_BLOCK_DEVICE) {
        // A device needs two more 32-bit numbers, major and then minor, hence 20 + 8 = 28.
        if (size < 28 || rest.size() < 8) return Corrupted();
        return restorer_.CreateDeviceNode(static_cast<file_type>(kind), permissions_, Common::DecodeFixed32(&rest[0]),
                                          Common::DecodeFixed32(&rest[4]));
      }
      if (kind == FT_FIFO || kind == FT_SOCKET) {
        return restorer_.CreateDeviceNode(static_cast<file_type>(kind), permissions_, 0, 0);
      }
      if (kind == FT_SYMLINK) {
        if (rest.size() < 4) return Corrupted();
        Common::String target;
        // The target's 16-bit units start after the first two bytes of rest and stop at a zero
        // unit or at the end. The at + 1 test keeps an odd last byte from being read as half a
        // unit: with 7 bytes, units are taken at 2 and 4 only.
        for (size_t at = 2; at + 1 < rest.size(); at += 2) {
          unsigned short unit = Common::DecodeFixed16(&rest[at]);
          if (unit == 0) break;
          target.push_back(unit);
        }
        if (target.empty()) return Corrupted();
        return restorer_.CreateSymLink(target.c_str());
      }
      // For these kinds an entry already claimed as something else is corruption, through Claim. A
      // kind not recognized at all, on the next line, accepts whatever entry exists and makes a
      // regular file only when there is none.
      if (kind == FT_REGULAR || kind == 6) return restorer_.CreateRegularFile();
      if (!restorer_.Created()) return restorer_.CreateRegularFile();
      return error;
    }
    case BackupChunk::kMacFlags: {
      unsigned char bytes[4];
      if (error = ReadExactly(in, bytes, 4); !error.IsSuccess()) return error;
      mac_flags_ = Common::DecodeFixed32(bytes);
      return error;
    }
    default:
      return error;
  }
}

// Walks records made of a 20-byte head and a body, writing ids 1 and 9 and skipping the rest. Here
// position is how far the target has been written, and end is where the last block stops. They
// part when a block is empty: id 9 with size 8 and offset 4096 moves end to 4096 and leaves
// position at 0.
Common::Error CommonRestoreChunkProcessor::RestoreWindowsStreams(i_file* in, backup_callback* callback) {
  // Null when the target cannot seek. Blocks that follow each other without gaps still work then,
  // and only a gap is refused.
  auto* target = dynamic_cast<raccess_file*>(restorer_.Target());
  o_file* out = restorer_.Target();
  int64_t position = 0;
  int64_t end = 0;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kStreamBlock]);
  if (!buffer) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
  for (;;) {
    unsigned char raw[20];
    bool ended = false;
    if (Common::Error e = ReadRecordHead(in, raw, 20, ended); !e.IsSuccess()) return e;
    if (ended) break;
    win32_stream_id header;
    header.id = Common::DecodeFixed32(raw);
    header.attributes = Common::DecodeFixed32(raw + 4);
    header.size = DecodeI64(raw + 8);
    header.name_size = Common::DecodeFixed32(raw + 16);
    Common::Error hook = ProcessWinntStream(in, header, callback);
    if (hook.IsSuccess()) continue;
    if (hook.Code() != FileErrors::kUnsupported) return hook;
    int64_t offset = 0;
    int64_t length = 0;
    // Id 1 starts at offset 0, so it is accepted only while end is still 0. Id 9 puts an 8-byte
    // offset before its data and counts it in the size: a size of 4104 means 4096 bytes of data.
    if (header.id == 1 && header.name_size == 0) {
      length = header.size;
    } else if (header.id == 9 && header.name_size == 0) {
      if (header.size < 8) return Corrupted();
      unsigned char bytes[8];
      if (Common::Error e = ReadExactly(in, bytes, 8); !e.IsSuccess()) return e;
      offset = DecodeI64(bytes);
      length = header.size - 8;
    } else {
      // Another kind of stream: skipped.
      if (header.size < 0) return Corrupted();
      // With a negative size refused above, the sum of a 32-bit and a 63-bit value fits in 64
      // unsigned bits.
      uint64_t skip = static_cast<uint64_t>(header.name_size) + static_cast<uint64_t>(header.size);
      while (skip > 0) {
        if (Canceled(callback)) return CanceledError();
        size_t piece = static_cast<size_t>(std::min<uint64_t>(skip, kStreamBlock));
        size_t n = 0;
        in->Read(buffer.get(), piece, n);
        if (in->HasError()) return in->GetError();
        // An end inside a skipped body is an error too; otherwise a cut stream would pass for a
        // complete one.
        if (n == 0) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kEof);
        skip -= n;
      }
      continue;
    }
    // Blocks must come in ascending order without overlap: after an end of 4096, offset 4000 is
    // corrupt. As end starts at 0, negative offsets fail too. The last test is written as a
    // subtraction because offset + length could overflow.
    if (offset < end || length < 0 || offset > INT64_MAX - length) return Corrupted();
    end = offset + length;
    if (length == 0) continue;
    if (position < offset) {
      if (target == nullptr) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
      // The target stands at position, so the step is the width of the gap: from 4096 to offset
      // 65536 it is 61440.
      target->SeekRel(offset - position);
      if (target->HasError()) return target->GetError();
    }
    int64_t left = length;
    while (left > 0) {
      if (Canceled(callback)) return CanceledError();
      size_t piece = static_cast<size_t>(std::min<int64_t>(left, kStreamBlock));
      if (Common::Error e = ReadExactly(in, buffer.get(), piece); !e.IsSuccess()) return e;
      if (Canceled(callback)) return CanceledError();
      out->Write(buffer.get(), piece);
      if (out->HasError()) return out->GetError();
      if (callback != nullptr) callback->Progress(piece);
      left -= static_cast<int64_t>(piece);
    }
    position = end;
  }
  // A seek alone does not lengthen a file, so a gap at the end is closed by writing its last byte.
  // With position 0 and end 4096, the seek goes to 4095 and one zero byte makes the length 4096.
  if (position < end) {
    if (target == nullptr) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
    target->SeekRel(end - 1 - position);
    if (target->HasError()) return target->GetError();
    const unsigned char zero = 0;
    out->Write(&zero, 1);
    if (out->HasError()) return out->GetError();
  }
  return Common::Error();
}

// Feeds the chunks to ProcessChunk in stream order, then calls Finish. Failures and cancels are
// passed to the restorer before returning, because its destructor decides by the recorded error
// whether to remove a half-made entry. A null reader counts as a stream without chunks.
Common::Error CommonRestoreChunkProcessor::DoRestore(const restore_file_params& params) {
  for (;;) {
    if (!restorer_.LastError().IsSuccess()) return restorer_.LastError();
    if (Canceled(params.callback)) {
      restorer_.Fail(CanceledError());
      return restorer_.LastError();
    }
    char type = 0;
    // Declared inside the loop, so a chunk is released before the next one is asked for.
    std::unique_ptr<i_file> content(params.reader != nullptr ? params.reader->NextChunk(type) : nullptr);
    if (!content) break;
    Common::Error error = ProcessChunk(type, content, params);
    if (!error.IsSuccess()) {
      restorer_.Fail(error);
      return error;
    }
  }
  return Finish(params);
}

// Applies the stored metadata in an order that matters: times come after all content, since
// writing would change them, and flags come last.
Common::Error CommonRestoreChunkProcessor::Finish(const restore_file_params& params) {
  // A stream that named no kind and held no data still yields an empty regular file.
  if (!restorer_.Created()) {
    if (Common::Error e = restorer_.CreateRegularFile(); !e.IsSuccess()) return e;
  }
  auto accept_unsupported = [](const Common::Error& e) {
    return e.Code() == FileErrors::kUnsupported ? Common::Error() : e;
  };
  // All bits set means that no attributes were received.
  if (dos_attributes_ != 0xFFFFFFFFu) {
    dir_->SetDOSAttributes(name_, dos_attributes_);
    restorer_.Fail(accept_unsupported(dir_->GetError()));
  }
  if ((modification_time_ != 0 || creation_time_ != 0) && restorer_.LastError().IsSuccess()) {
    // A missing modification time is replaced by the creation time, which then serves for the
    // access time too.
    const int64_t when = modification_time_ != 0 ? modification_time_ : creation_time_;
    // Only CreateRegularFile sets a target; folders, links and nodes have their times set by name.
    if (o_file* target = restorer_.Target()) {
      ioctl_file_times request;
      request.modification = when;
      request.creation = creation_time_;
      request.access = when;
      target->IOCTL(request.head);
      restorer_.Fail(target->GetError());
    } else {
      ioctl_named_times request;
      request.name = name_;
      request.modification = when;
      request.creation = creation_time_;
      request.access = when;
      dir_->IOCTL(request.head);
      restorer_.Fail(accept_unsupported(dir_->GetError()));
    }
  }
  if (kind_size_ >= 20) {
    if (restorer_.LastError().IsSuccess()) {
      dir_->SetUnixOwner(name_, owner_, group_);
      restorer_.Fail(accept_unsupported(dir_->GetError()));
    }
    if (restorer_.LastError().IsSuccess()) {
      // On Unix a change of owner can clear the set-user-ID and set-group-ID bits, so permissions
      // are set after it.
      dir_->SetUnixPermissions(name_, permissions_);
      restorer_.Fail(accept_unsupported(dir_->GetError()));
    }
    // The error asked about may also come from the attributes or times above, in which case owner
    // and permissions were not tried.
    if (!restorer_.LastError().IsSuccess()) {
      Common::Error question = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kSecurityWrite);
      question.AddSuberror(restorer_.LastError());
      Common::String path;
      if (auto* listing = dynamic_cast<i_dir*>(dir_)) {
        if (const unsigned short* full = listing->FullPath()) path = full;
      }
      path += name_;
      // Answer 2, also taken when there is no callback, drops the error and ends with success,
      // before the flags are set. Answer 0 returns the error and leaves it recorded.
      const int answer = params.callback != nullptr ? params.callback->AskSecurityError(question, path.c_str()) : 2;
      if (answer == 2) {
        restorer_.Fail(Common::Error());
        return Common::Error();
      }
      if (answer == 0) return restorer_.LastError();
    }
  }
  // Zero means no flags to set. An immutable flag set any earlier could make the file system
  // refuse the changes above.
  if (mac_flags_ != 0) {
    // Flags are kept where the file system can hold them; a refusal does not undo the restore.
    if (o_file* target = restorer_.Target()) {
      static_cast<void>(SetMacFlags(target, mac_flags_));
    } else {
      static_cast<void>(SetMacFlags(dir_, name_, mac_flags_));
    }
  }
  return restorer_.LastError();
}

}  // namespace RestoreHelpers
