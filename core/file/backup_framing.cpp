#include "core/file/backup_framing.h"

#include <cstring>

#include "core/common/byte_order.h"
#include "core/file/file_errors.h"

namespace BackupFraming {

namespace {

class HeapBuffer final : public backup_buffer {
 public:
  explicit HeapBuffer(uint32_t size) : bytes_(new unsigned char[size == 0 ? 1 : size]) {
    data = bytes_.get();
    length = size;
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
};

class ChunkStream final : public file_backup_stream {
 public:
  explicit ChunkStream(o_file* out) : out_(out) {}
  ~ChunkStream() override {
    const unsigned char end[4] = {0, 0, 0, 0};
    if (!out_->HasError()) out_->Write(end, 4);
  }
  backup_buffer* AllocBuffer(uint32_t size) override { return new HeapBuffer(size); }
  void WriteBuffer(backup_buffer* buffer) override {
    if (HasError() || buffer->length == 0) return;
    unsigned char head[4];
    Common::EncodeFixed32(head, buffer->length);
    out_->Write(head, 4);
    if (!out_->HasError()) out_->Write(buffer->data + buffer->offset, buffer->length);
    if (out_->HasError()) m_error = out_->GetError();
  }

 private:
  o_file* out_;
};

// The content of one chunk: the segments' bytes, read on demand.
class ChunkContent final : public i_file {
 public:
  explicit ChunkContent(i_file* in) : in_(in) {}
  ~ChunkContent() override {
    // Skips what the processor left, so the next chunk starts at its type byte.
    unsigned char sink[4096];
    size_t got = 0;
    while (!HasError()) {
      Read(sink, sizeof sink, got);
      if (got == 0) break;
    }
  }
  void Read(void* buffer, size_t size, size_t& read) override {
    read = 0;
    if (HasError()) return;
    auto* out = static_cast<unsigned char*>(buffer);
    while (read < size && !ended_) {
      if (left_ == 0) {
        unsigned char head[4];
        in_->Read(head, 4);
        if (in_->HasError()) {
          m_error = in_->GetError();
          ended_ = true;
          return;
        }
        left_ = Common::DecodeFixed32(head);
        if (left_ == 0) {
          ended_ = true;
          break;
        }
      }
      size_t want = std::min<size_t>(size - read, left_);
      size_t got = 0;
      in_->Read(out + read, want, got);
      if (in_->HasError() || got == 0) {
        m_error = in_->HasError() ? in_->GetError() : FileErrors::Make(COMMON_LINE_TAG, FileErrors::kEof);
        ended_ = true;
        return;
      }
      read += got;
      left_ -= static_cast<uint32_t>(got);
    }
  }

 private:
  i_file* in_;
  uint32_t left_ = 0;
  bool ended_ = false;
};

}  // namespace

file_backup_stream* ChunkWriter::OpenChunk(char type) {
  out_->Write(&type, 1);
  if (out_->HasError()) {
    m_error = out_->GetError();
    return nullptr;
  }
  return new ChunkStream(out_);
}

i_file* ChunkReader::NextChunk(char& type) {
  size_t got = 0;
  in_->Read(&type, 1, got);
  // A failed read of the type byte ends the chunks like the end of input: the reader's callers
  // see no more chunks, and the stream is left clean for them.
  if (in_->HasError()) static_cast<void>(in_->GetError());
  if (got == 0) return nullptr;
  return new ChunkContent(in_);
}

}  // namespace BackupFraming
