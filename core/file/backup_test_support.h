// Fixtures of the backup stream tests: a chunk writer that records every chunk and buffer, a
// reader that plays back scripted chunks, and little-endian builders.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file/backup_stream.h"
#include "core/file/memory_file.h"

namespace BackupTest {

// What one OpenChunk call produced. `bytes` joins all buffers, and `buffers` keeps their sizes, so
// block boundaries can be checked too.
struct Chunk {
  char type;
  std::vector<uint32_t> buffers;  // the size of each buffer handed over
  std::string bytes;
};

// The 3 extra bytes make room for the offset while leaving `size` usable ones. Code that ignored
// the offset would give shifted content and fail the comparisons.
class HeapBuffer final : public backup_buffer {
 public:
  explicit HeapBuffer(uint32_t size) : storage(size + 3) {
    data = storage.data();
    offset = 3;  // the content starts after the offset, never at the array's start
    length = size;
  }
  std::vector<unsigned char> storage;
};

class RecordingWriter final : public backup_chunk_writer {
 public:
  class Stream final : public file_backup_stream {
   public:
    // Both references point into the writer, so the writer must outlive the stream, and the
    // failure countdown runs on across all its chunks.
    explicit Stream(Chunk& chunk, int& fail_writes) : chunk_(chunk), fail_writes_(fail_writes) {}
    backup_buffer* AllocBuffer(uint32_t size) override { return new HeapBuffer(size); }
    void WriteBuffer(backup_buffer* buffer) override {
      // A value of n lets n writes through and fails those after them; the default -1 only moves
      // further from zero. A failed write records nothing.
      if (fail_writes_ == 0) {
        m_error = Common::Error(COMMON_LINE_TAG, 0x40004);
        return;
      }
      --fail_writes_;
      chunk_.buffers.push_back(buffer->length);
      chunk_.bytes.append(reinterpret_cast<char*>(buffer->data + buffer->offset), buffer->length);
    }

   private:
    Chunk& chunk_;
    int& fail_writes_;
  };
  file_backup_stream* OpenChunk(char type) override {
    chunks.push_back(Chunk{type, {}, {}});
    return new Stream(chunks.back(), fail_writes);
  }
  std::string Types() const {
    std::string out;
    for (const auto& c : chunks) out += (out.empty() ? "" : ",") + std::to_string(int(c.type));
    return out;
  }
  // Gives the first chunk of the type, or null. The pointer is valid until `chunks` is cleared.
  const Chunk* Find(char type) const {
    for (const auto& c : chunks) {
      if (c.type == type) return &c;
    }
    return nullptr;
  }
  std::deque<Chunk> chunks;  // stable while a stream is open
  int fail_writes = -1;
};

class ScriptedReader final : public restore_chunk_reader {
 public:
  explicit ScriptedReader(std::vector<std::pair<char, std::string>> chunks) : chunks_(std::move(chunks)) {}
  i_file* NextChunk(char& type) override {
    // At the end `type` is left untouched.
    if (next_ == chunks_.size()) return nullptr;
    type = chunks_[next_].first;
    Common::MemoryFile* file = CreateMemoryFile();
    const std::string& bytes = chunks_[next_++].second;
    size_t written = 0;
    file->Write(bytes.data(), bytes.size(), written);
    // Writing moved the position to the end; without the seek the restore would find no content.
    file->Seek(0);
    return file;
  }

 private:
  std::vector<std::pair<char, std::string>> chunks_;
  size_t next_ = 0;
};

inline std::string U32(uint32_t v) {
  std::string s(4, '\0');
  // Shifting gives little-endian bytes on any host: 0x10 becomes 10 00 00 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string U16(uint32_t v) { return U32(v).substr(0, 2); }
inline std::string I64(int64_t v) {
  std::string s(8, '\0');
  // The unsigned cast keeps the shift well defined for negative sizes such as -5.
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return s;
}
// `size` is written as given and not checked, so tests can claim a wrong length.
inline std::string Kind(uint32_t size, uint32_t type, uint32_t owner, uint32_t group, uint32_t mode) {
  return U32(size) + U32(type) + U32(owner) + U32(group) + U32(mode);
}
// A Windows backup-stream header.
inline std::string StreamHeader(uint32_t id, int64_t size, uint32_t name_size = 0) {
  // 4 + 4 + 8 + 4 = 20 bytes, the packed layout of win32_stream_id with its attributes at zero.
  return U32(id) + U32(0) + I64(size) + U32(name_size);
}

}  // namespace BackupTest
