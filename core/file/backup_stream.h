// The single-file backup stream: one directory entry as a sequence of typed chunks carrying its
// data and metadata, the storage-neutral backup over the directory interfaces, and the restore
// machinery (a chunk processor and the restorer that creates the entry). How chunks are framed
// is the business of the caller's chunk writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/file/dir.h"

// Chunk types.
namespace BackupChunk {
constexpr char kDosAttributes = 1;
constexpr char kWindowsStreams = 2;
constexpr char kForeign = 3;
constexpr char kData = 4;
constexpr char kTimes = 5;
constexpr char kKind = 6;
constexpr char kExtendedAttributes = 7;
constexpr char kExtFlags = 8;
constexpr char kAclText = 9;
constexpr char kMacFlags = 10;
}  // namespace BackupChunk

// Fixed caps on sizes read from a stream, so that a damaged stream cannot ask for any amount
// of memory. A kind record is at most the head, the link length and 65,535 units with a zero.
constexpr uint32_t kMaxKindRecord = 24 + 2 * 65536;
constexpr uint64_t kMaxAttributeValue = 64 * 1024;  // the Linux limit of one attribute value
// The resource fork is one attribute value on Linux too, gathered whole before each setting: the
// same system limit, but its own bound, reported as a failed write rather than as damage.
constexpr uint64_t kMaxResourceFork = 64 * 1024;
constexpr uint32_t kMaxAclText = 64 * 1024;
// Plain streams (file data, Windows streams, the resource fork) are copied in blocks of this
// size both ways, with progress and cancellation between blocks.
constexpr uint32_t kStreamBlock = 16384;

class backup_callback {
 public:
  virtual ~backup_callback();
  virtual void Progress(uint64_t bytes) = 0;
  virtual bool IsCanceled() = 0;
  // 0 stops, 1 goes on keeping the error, 2 ignores it.
  virtual int AskSecurityError(const Common::Error& error, const unsigned short* path) = 0;
};

struct backup_buffer {
  unsigned char* data = nullptr;
  uint32_t length = 0;  // capacity when made; the caller sets the bytes used
  uint32_t offset = 0;  // the bytes begin at data + offset
  virtual ~backup_buffer();
};

// One chunk's content; the chunk ends when the stream is destroyed.
class file_backup_stream : public virtual file_object {
 public:
  ~file_backup_stream() override;
  virtual backup_buffer* AllocBuffer(uint32_t size) = 0;
  // Takes the buffer's used bytes; a failure stays as the stream's error. The buffer stays the
  // caller's.
  virtual void WriteBuffer(backup_buffer* buffer) = 0;
};

class backup_chunk_writer : public virtual file_object {
 public:
  ~backup_chunk_writer() override;
  // A new stream owned by the caller, or null with the reason stored.
  virtual file_backup_stream* OpenChunk(char type) = 0;
};

class restore_chunk_reader {
 public:
  virtual ~restore_chunk_reader();
  // The next chunk's content, owned by the caller, and its type; null when none is left.
  virtual i_file* NextChunk(char& type) = 0;
};

struct backup_file_params {
  static constexpr uint32_t kNoData = 4;
  static constexpr uint32_t kDataOnly = 8;
  backup_chunk_writer* writer = nullptr;
  backup_callback* callback = nullptr;
  uint32_t options = 0;
};

struct restore_file_params {
  static constexpr uint8_t kNoTimes = 2;
  restore_chunk_reader* reader = nullptr;
  backup_callback* callback = nullptr;
  uint8_t options = 0;
};

#pragma pack(push, 4)
struct win32_stream_id {
  uint32_t id;
  uint32_t attributes;
  int64_t size;
  uint32_t name_size;
};
#pragma pack(pop)
static_assert(sizeof(win32_stream_id) == 20);

// "BKUP" and "RSTR", the local directory's requests that run a backup or restore of one entry.
// The parameters record travels inside the request (three 8-byte slots after the code), then the
// entry's identifier or name.
struct ioctl_backup {
  ioctl_argument head{IoctlCode("BKUP")};
  backup_file_params params;
  const file_identifier* id = nullptr;  // null: the directory itself
};
struct ioctl_restore {
  ioctl_argument head{IoctlCode("RSTR")};
  restore_file_params params;
  const unsigned short* name = nullptr;
};
static_assert(sizeof(backup_file_params) == 24 && sizeof(restore_file_params) == 24);
static_assert(offsetof(ioctl_backup, params) == 8 && offsetof(ioctl_backup, id) == 32 && sizeof(ioctl_backup) == 40);
static_assert(offsetof(ioctl_restore, params) == 8 && offsetof(ioctl_restore, name) == 32 &&
              sizeof(ioctl_restore) == 40);

// A failed backup of an entry: 0x40019 with the fields "path" and "name", the cause after it.
Common::Error FileBackupError(Common::LineTag tag, const unsigned short* path, const unsigned short* name,
                              const Common::Error& cause);

namespace BackupHelpers {

Common::Error CommonBackupFile(i_dir* dir, const file_identifier* id, const backup_file_params& params);
Common::Error CommonBackupFile(i_file* data, i_dir::iterator* it, const backup_file_params& params);
Common::Error BackupPlainStream(i_file* source, file_backup_stream* chunk, const backup_file_params& params);
// One chunk made of one buffer with the bytes.
Common::Error WriteSmallChunk(backup_chunk_writer* writer, char type, const void* data, uint32_t size);

}  // namespace BackupHelpers

namespace RestoreHelpers {

Common::Error RestorePlainStream(i_file* source, o_file* target, int64_t size, backup_callback* callback);
// The fixed-size head of the next record: `ended` when the content is over before it, 0x40002
// when it is cut.
Common::Error ReadRecordHead(i_file* in, void* head, size_t size, bool& ended);

// Creates the entry, once, of one kind.
class EasyFileRestorer {
 public:
  EasyFileRestorer(ro_dir* dir, const unsigned short* name);
  // Closes the output file; after a failed restore removes what it made.
  ~EasyFileRestorer();
  EasyFileRestorer(const EasyFileRestorer&) = delete;
  EasyFileRestorer& operator=(const EasyFileRestorer&) = delete;

  Common::Error CreateDirectory();
  Common::Error CreateRegularFile();
  Common::Error CreateDeviceNode(file_type kind, uint32_t mode, uint32_t major, uint32_t minor);
  Common::Error CreateSymLink(const unsigned short* target);

  bool Created() const { return kind_ != kNothing; }
  file_type Kind() const { return static_cast<file_type>(kind_); }
  o_file* Target() const { return target_.get(); }
  void Fail(const Common::Error& error) { error_ = error; }
  const Common::Error& LastError() const { return error_; }

 private:
  static constexpr int kNothing = -1;
  // false when another kind was made already (0x4000D kept); true with `done` when this kind
  // exists already.
  bool Claim(int kind, Common::Error& result, bool& done);
  Common::Error TakeDirError(unsigned accepted);

  int kind_ = kNothing;
  ro_dir* dir_;
  const unsigned short* name_;
  std::unique_ptr<o_file> target_;
  Common::Error error_;
  bool made_ = false;  // the entry at the name is this restore's own
};

class RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor();
  virtual Common::Error ProcessChunk(char type, std::unique_ptr<i_file>& content,
                                     const restore_file_params& params) = 0;
  virtual Common::Error DoRestore(const restore_file_params& params) = 0;
  virtual Common::Error ProcessWinntStream(i_file* content, const win32_stream_id& header,
                                           backup_callback* callback) = 0;
};

class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  CommonRestoreChunkProcessor(ro_dir* dir, const unsigned short* name);
  ~CommonRestoreChunkProcessor() override;
  Common::Error ProcessChunk(char type, std::unique_ptr<i_file>& content, const restore_file_params& params) override;
  Common::Error DoRestore(const restore_file_params& params) override;
  Common::Error ProcessWinntStream(i_file* content, const win32_stream_id& header, backup_callback* callback) override;
  o_file* GetTarget() const { return restorer_.Target(); }

 protected:
  ro_dir* Dir() const { return dir_; }
  const unsigned short* Name() const { return name_; }
  EasyFileRestorer& Restorer() { return restorer_; }

 private:
  Common::Error RestoreWindowsStreams(i_file* content, backup_callback* callback);
  Common::Error Finish(const restore_file_params& params);

  int64_t modification_time_ = 0;
  int64_t creation_time_ = 0;
  uint32_t dos_attributes_ = 0xFFFFFFFFu;
  uint32_t mac_flags_ = 0;
  uint32_t kind_size_ = 0;
  uint32_t kind_type_ = 0;
  uint32_t owner_ = 0;
  uint32_t group_ = 0;
  uint32_t permissions_ = 0;
  ro_dir* dir_;
  const unsigned short* name_;
  EasyFileRestorer restorer_;
};

}  // namespace RestoreHelpers
