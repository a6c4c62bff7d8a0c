// Backup of one entry as a backup stream, and the error kind of a failed backup. Restore is in
// restore_stream.cpp.
#include "core/file/backup_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/common/byte_order.h"
#include "core/common/message_table.h"
#include "core/file/file_errors.h"
#include "core/file/file_utils.h"
#include "core/file/ioctl_requests.h"

backup_callback::~backup_callback() = default;
backup_buffer::~backup_buffer() = default;
file_backup_stream::~file_backup_stream() = default;
backup_chunk_writer::~backup_chunk_writer() = default;
restore_chunk_reader::~restore_chunk_reader() = default;

// --- the backup error kind ----------------------------------------------------------------

namespace {

// One allocation holds this header and then both strings, each with its terminator. The offsets
// count bytes from the start of the block, so they don't depend on its address. base has to stay
// first, because the same pointer is used as an ErrorData and as this struct.
struct BackupErrorBlock {
  ErrorTextBlock base;
  uint64_t path;  // offsets of the UTF-16 fields in the block
  uint64_t name;
};

const unsigned short* FieldAt(const Common::Error::ErrorData* block, uint64_t offset) {
  return reinterpret_cast<const unsigned short*>(reinterpret_cast<const char*>(block) + offset);
}

// Only "path" and "name" are answered from the block. A null name and everything else, "$module"
// included, go to the default lookup.
const unsigned short* BackupWString(const Common::Error::ErrorData* block, const char* name) {
  const auto* b = reinterpret_cast<const BackupErrorBlock*>(block);
  if (name != nullptr && std::strcmp(name, "path") == 0) return FieldAt(block, b->path);
  if (name != nullptr && std::strcmp(name, "name") == 0) return FieldAt(block, b->name);
  return _ErrorDefaultGetWString(block, name);
}

const char* BackupFields(const Common::Error::ErrorData*) { return "path,name,$module"; }

// The entries are positional and must keep the order of ErrorMetaclass. Only the wide string
// lookup and the field list differ from the defaults.
const ErrorMetaclass kBackupErrorKind = {
    _ErrorDefaultDestructor,
    _ErrorDefaultMakeCopy,
    _ErrorDefaultGetText_WString,
    _ErrorDefaultGetNumber,
    _ErrorDefaultGetAString,
    BackupWString,
    BackupFields,
};

// Null counts as zero units, so a missing path or name is stored like an empty one.
size_t Units(const unsigned short* text) { return text == nullptr ? 0 : Common::StringLength(text); }

}  // namespace

// Wraps cause in a backup error that carries its own copies of path and name; the caller's strings
// need not outlive the call. When the block can't be allocated, the out-of-memory error is
// returned instead and cause is not attached.
Common::Error FileBackupError(Common::LineTag tag, const unsigned short* path, const unsigned short* name,
                              const Common::Error& cause) {
  // Sizes include the terminator: the path "ab" takes 6 bytes and a null name 2, so the name
  // starts 6 bytes after the path.
  const size_t path_bytes = (Units(path) + 1) * 2;
  const size_t name_bytes = (Units(name) + 1) * 2;
  const size_t size = sizeof(BackupErrorBlock) + path_bytes + name_bytes;
  Common::Error::ErrorData* block = _ErrorAllocateBlock(size, FileErrors::kBackup, &kBackupErrorKind, tag);
  if (block == nullptr) {
    Common::Error::ErrorData* oom = _ErrorOutOfMemory();
    // The out-of-memory block is not created here, so the returned handle needs a reference of its
    // own.
    oom->count.fetch_add(1, std::memory_order_relaxed);
    return Common::Error(oom);
  }
  auto* b = reinterpret_cast<BackupErrorBlock*>(block);
  b->base.size = static_cast<uint32_t>(size);
  const unsigned short* text = GetTextFromMessageFile(TEXT_FILE_BACKUP_ERROR);
  b->base.text = reinterpret_cast<uintptr_t>(text);
  char* cursor = reinterpret_cast<char*>(block) + sizeof(BackupErrorBlock);
  b->path = sizeof(BackupErrorBlock);
  // Zeroing the string area supplies both terminators; the copies below leave out the last two
  // bytes of each field.
  std::memset(cursor, 0, path_bytes + name_bytes);
  if (path != nullptr) std::memcpy(cursor, path, path_bytes - 2);
  b->name = b->path + path_bytes;
  if (name != nullptr) std::memcpy(cursor + path_bytes, name, name_bytes - 2);
  block->count.store(1);
  Common::Error error(block);
  error.AddSuberror(cause);
  return error;
}

// --- backup --------------------------------------------------------------------------------

namespace BackupHelpers {

namespace {

// Without a callback the backup can't be canceled.
bool Canceled(backup_callback* callback) { return callback != nullptr && callback->IsCanceled(); }

Common::Error Canceled() { return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCanceled); }

}  // namespace

// Writes a whole chunk from one buffer. The stream is destroyed on return, which matters for the
// caller's next OpenChunk: a framing such as ChunkStream writes its end mark in the destructor.
Common::Error WriteSmallChunk(backup_chunk_writer* writer, char type, const void* data, uint32_t size) {
  std::unique_ptr<file_backup_stream> stream(writer->OpenChunk(type));
  if (!stream) return writer->GetError();
  std::unique_ptr<backup_buffer> buffer(stream->AllocBuffer(size));
  if (!buffer) return stream->GetError();
  std::memcpy(buffer->data + buffer->offset, data, size);
  buffer->length = size;
  stream->WriteBuffer(buffer.get());
  return stream->GetError();
}

// Copies source block by block until a read yields nothing, which counts as success. An empty
// source therefore writes no buffer at all. Progress gets the running total, not the size of the
// last block, and only after that block was written.
Common::Error BackupPlainStream(i_file* source, file_backup_stream* chunk, const backup_file_params& params) {
  uint64_t total = 0;
  for (;;) {
    if (Canceled(params.callback)) return Canceled();
    std::unique_ptr<backup_buffer> buffer(chunk->AllocBuffer(kStreamBlock));
    if (!buffer) return chunk->GetError();
    size_t got = 0;
    // On input length is the room in the buffer; after the read it is cut to the bytes received,
    // so that a short last block is written without its unused tail.
    source->Read(buffer->data + buffer->offset, buffer->length, got);
    if (source->HasError()) return source->GetError();
    if (got == 0) return Common::Error();
    buffer->length = static_cast<uint32_t>(got);
    // Asked again because the read may have taken long; a block read before the cancel is then not
    // written.
    if (Canceled(params.callback)) return Canceled();
    chunk->WriteBuffer(buffer.get());
    if (chunk->HasError()) return chunk->GetError();
    total += got;
    if (params.callback != nullptr) params.callback->Progress(total);
  }
}

// Writes the chunks of one entry in a fixed order: attributes, data, times, kind. The first
// failure ends the backup and leaves the chunks already written in place. kDataOnly keeps just the
// data chunk, and a null data leaves that one out.
Common::Error CommonBackupFile(i_file* data, i_dir::iterator* it, const backup_file_params& params) {
  if (it == nullptr) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOpen);
  if (params.writer == nullptr) return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kWrite);
  const bool data_only = (params.options & backup_file_params::kDataOnly) != 0;
  const unsigned type = it->FileType();
  uint32_t attributes = it->DOSAttributes();
  // All ones means the iterator has no attributes to give, so they are derived from the type: 128
  // gives 0x10, 5 gives 0. The result also decides below whether times are written.
  if (attributes == 0xFFFFFFFFu) attributes = type > 127 ? 0x10 : 0;
  Common::Error error;
  if (!data_only) {
    unsigned char bytes[4];
    Common::EncodeFixed32(bytes, attributes);
    error = WriteSmallChunk(params.writer, BackupChunk::kDosAttributes, bytes, 4);
    if (!error.IsSuccess()) return error;
  }
  if (data != nullptr) {
    // The stream lives in this block only, so that the data chunk is finished before the next one
    // is opened.
    std::unique_ptr<file_backup_stream> stream(params.writer->OpenChunk(BackupChunk::kData));
    if (!stream) return params.writer->GetError();
    error = BackupPlainStream(data, stream.get(), params);
    if (!error.IsSuccess()) return error;
  }
  if (!data_only && (attributes & 0x10) == 0) {
    const int64_t modified = it->ModificationTime();
    const int64_t created = it->CreationTime();
    // Two zero times mean there is nothing to record. If just one is zero, both are still written,
    // modification time first.
    if (modified != 0 || created != 0) {
      unsigned char bytes[16];
      Common::EncodeFixed64(bytes, static_cast<uint64_t>(modified));
      Common::EncodeFixed64(bytes + 8, static_cast<uint64_t>(created));
      error = WriteSmallChunk(params.writer, BackupChunk::kTimes, bytes, 16);
      if (!error.IsSuccess()) return error;
    }
  }
  if (!data_only) {
    const uint32_t permissions = it->UnixPermissions();
    // Types 1 to 5 get the record even without known permissions; other types need permissions for
    // it.
    if (permissions != 0xFFFFFFFFu || (type >= 1 && type <= 5)) {
      // The common part is five 32-bit fields: record size, type, owner, group, permissions.
      // Devices and symbolic links append to it.
      std::vector<unsigned char> record(20);
      Common::EncodeFixed32(&record[4], type);
      Common::EncodeFixed32(&record[8], it->OwnerID());
      Common::EncodeFixed32(&record[12], it->GroupID());
      Common::EncodeFixed32(&record[16], permissions);
      if (type == FT_CHAR_DEVICE || type == FT_BLOCK_DEVICE) {
        record.resize(28);
        Common::EncodeFixed32(&record[20], it->DeviceMajor());
        Common::EncodeFixed32(&record[24], it->DeviceMinor());
      } else if (type == FT_SYMLINK) {
        const unsigned short* target = it->SymbolicLinkTarget();
        // The length is stored in 16 bits, so longer targets are cut to 65535 units.
        size_t n = target == nullptr ? 0 : std::min<size_t>(Common::StringLength(target), 0xFFFF);
        // A target of 3 units gives 30 bytes: the count at 20, the units from 22 to 27 and a zero
        // terminator at 28. A null target gives 24 bytes with count 0.
        record.resize(24 + 2 * n);
        Common::EncodeFixed16(&record[20], static_cast<uint16_t>(n));
        for (size_t i = 0; i < n; ++i) Common::EncodeFixed16(&record[22 + 2 * i], static_cast<uint16_t>(target[i]));
        Common::EncodeFixed16(&record[22 + 2 * n], static_cast<uint16_t>(0));
      }
      // Filled in last, since the size is final only after the type's own fields were added.
      Common::EncodeFixed32(&record[0], static_cast<uint32_t>(record.size()));
      error = WriteSmallChunk(params.writer, BackupChunk::kKind, record.data(), static_cast<uint32_t>(record.size()));
      if (!error.IsSuccess()) return error;
    }
  }
  return Common::Error();
}

// Backs up the entry id names, or dir itself when id is null. Failures to get the iterator or open
// the data return the directory's error as it is; later ones are wrapped with the path and name.
Common::Error CommonBackupFile(i_dir* dir, const file_identifier* id, const backup_file_params& params) {
  std::unique_ptr<i_dir::iterator> it(id != nullptr ? dir->GetIterator(id) : dir->GetSelfIterator());
  if (!it) return dir->GetError();
  unsigned type = it->FileType();
  // Raises the type of the directory itself to at least 128: 0 becomes 128, 130 stays. This
  // affects only the choice to open data below, as the other overload asks the iterator for the
  // type again.
  if (id == nullptr && type <= 128) type = 128;
  std::unique_ptr<ri_file> data;
  if ((type == FT_REGULAR || type == 6) && (params.options & backup_file_params::kNoData) == 0) {
    data.reset(dir->OpenI(it.get(), true));
    if (!data) return dir->GetError();
  }
  Common::Error error = CommonBackupFile(data.get(), it.get(), params);
  // Closes the file before the error is built; the iterator must stay, as it still supplies the
  // name.
  data.reset();
  if (error.IsSuccess()) return error;
  return FileBackupError(COMMON_LINE_TAG, dir->FullPath(), it->FileName(), error);
}

}  // namespace BackupHelpers
