// A small framing of backup chunks in one file, for tests and tools: each chunk is its type
// byte, then segments of a u32 little-endian length and that many bytes, ended by an empty
// segment. Chunks are written as they come; nothing is held back in memory.
#pragma once

#include <memory>

#include "core/file/backup_stream.h"

namespace BackupFraming {

// Writes chunks to `out` (borrowed).
class ChunkWriter final : public backup_chunk_writer {
 public:
  explicit ChunkWriter(o_file* out) : out_(out) {}
  file_backup_stream* OpenChunk(char type) override;

 private:
  o_file* out_;
};

// Reads chunks from `in` (borrowed); a damaged frame ends the chunk with 0x40002.
class ChunkReader final : public restore_chunk_reader {
 public:
  explicit ChunkReader(i_file* in) : in_(in) {}
  i_file* NextChunk(char& type) override;

 private:
  i_file* in_;
};

}  // namespace BackupFraming
