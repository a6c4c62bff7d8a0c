#include "core/file/zip/zip_directory.h"

#include <zlib.h>

#include <memory>
#include <new>

#include "core/common/mutex.h"
#include "core/file/file_errors.h"
#include "core/file/zip/zip_compressor.h"

namespace FileZ {

ZippedODirectory::~ZippedODirectory() = default;

namespace {

using LowLevel::ZippedItemData;

struct InnerData {
  Mutex lock;  // serialises every folder, file and formatter operation of the archive
  CompressionLevel level = 0;
  o_file* out = nullptr;
  std::unique_ptr<ZipCompressor> compressor;
  std::unique_ptr<LowLevel::ZipFormatter> formatter;
  uint32_t open_files = 0;
  uint64_t written_at_last_file = 0;
  std::string comment;
  // The first failure of the output or the compressor; nothing is written after it.
  Common::Error failure;
  bool completed = false;  // the root's Flush has run: the workers are gone

  // The archive's failure, picking up one the compressor met on its threads.
  const Common::Error& Failure() {
    if (failure.IsSuccess()) failure = compressor->StoredError();
    return failure;
  }
  // Records a result of the formatter. A name that cannot be encoded leaves nothing behind;
  // every other failure is the output's and ends the archive.
  const Common::Error& Note(const Common::Error& result) {
    if (!result.IsSuccess() && failure.IsSuccess() && result.Code() != FileErrors::kCreate) {
      failure = result;
    }
    return result;
  }
};

Common::String WithoutLeadingSlash(const Common::String& name) {
  if (!name.empty() && name[0] == '/') return name.substr(1);
  return name;
}

ZippedItemData EntryFrom(const ZippedODirectory::MetaData& meta, bool directory) {
  ZippedItemData entry;
  entry.creation_time = meta.creation_time;
  entry.modification_time = meta.modification_time;
  entry.access_time = meta.access_time;
  entry.name = WithoutLeadingSlash(meta.name);
  entry.is_directory = directory;
  entry.attributes = directory ? LowLevel::kDirectoryAttributes : meta.attributes;
  // Readers tell folders from files by the trailing separator.
  if (directory && (entry.name.empty() || entry.name.back() != '/')) entry.name.push_back('/');
  return entry;
}

class ZippedORootDirectoryImpl final : public ZippedODirectory {
 public:
  ZippedORootDirectoryImpl(std::shared_ptr<InnerData> inner, const Common::Error& error) : inner_(std::move(inner)) {
    m_error = error;
  }

  ZippedODirectory* CreateDir(const MetaData& meta) override;
  o_file* Create(const MetaData& meta) override;
  void Flush() override;

  void Store(const Common::Error& error) { m_error = error; }
  const std::shared_ptr<InnerData>& Inner() const { return inner_; }

 private:
  // A completed archive takes nothing more: its end records are written and its workers gone.
  bool Completed() {
    if (!inner_->completed) return false;
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage);
    return true;
  }

  // A compressor or output failure ends the archive: it becomes this object's error.
  bool CompressorFailed() {
    const Common::Error& failure = inner_->Failure();
    if (failure.IsSuccess()) return false;
    m_error = failure;
    return true;
  }

  std::shared_ptr<InnerData> inner_;
};

class ZippedODirectoryImpl final : public ZippedODirectory {
 public:
  ZippedODirectoryImpl(Common::String prefix, std::unique_ptr<ZippedORootDirectoryImpl> root)
      : prefix_(std::move(prefix)), root_(std::move(root)) {}

  ZippedODirectory* CreateDir(const MetaData& meta) override {
    ZippedODirectory* made = root_->CreateDir(Below(meta));
    m_error = root_->GetError();
    return made;
  }
  o_file* Create(const MetaData& meta) override {
    o_file* made = root_->Create(Below(meta));
    m_error = root_->GetError();
    return made;
  }
  void Flush() override { m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported); }

 private:
  MetaData Below(const MetaData& meta) const {
    MetaData below = meta;
    // The folder's entry name ends with '/'; names given to it usually begin with one.
    Common::String name = meta.name;
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    below.name = prefix_ + name;
    return below;
  }

  Common::String prefix_;
  std::unique_ptr<ZippedORootDirectoryImpl> root_;
};

class ZippedOFileImpl final : public o_file {
 public:
  explicit ZippedOFileImpl(std::unique_ptr<ZippedORootDirectoryImpl> root) : root_(std::move(root)) {}

  ~ZippedOFileImpl() override {
    // A file deleted without its Flush still ends its entry, so the archive can go on.
    if (open_) static_cast<void>(Finish());  // the result is stored in the root handle
  }

  void Write(const void* data, size_t size, size_t& written) override {
    if (!open_) {
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage);
      return;
    }
    if (HasError()) return;
    InnerData& inner = *root_->Inner();
    Common::Error result;
    {
      Common::Locker<Mutex> hold(inner.lock);
      result = inner.Failure();
      if (result.IsSuccess()) {
        bytes_ += size;
        crc_ = static_cast<uint32_t>(crc32_z(crc_, static_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
        result = inner.compressor->ZipAndWrite(inner.compressor->CreateRawData(data, size));
      }
    }
    Common::Error stored = root_->GetError();
    m_error = !result.IsSuccess() ? result : stored;
    if (m_error.IsSuccess()) written = size;
  }

  void Flush() override {
    if (!open_) return;
    Common::Error result = Finish();
    if (!result.IsSuccess()) m_error = result;
  }

 private:
  Common::Error Finish() {
    open_ = false;
    InnerData& inner = *root_->Inner();
    Common::Locker<Mutex> hold(inner.lock);
    inner.open_files = 0;
    Common::Error result = inner.compressor->Flush();
    if (result.IsSuccess()) result = inner.compressor->Reset();
    if (result.IsSuccess()) result = inner.Failure();
    if (result.IsSuccess()) {
      const uint64_t written = inner.compressor->GetWrittenCount();
      result = inner.formatter->WriteLocalDataDescriptor(
          inner.out, crc_, static_cast<int64_t>(written - inner.written_at_last_file), static_cast<int64_t>(bytes_));
      inner.Note(result);
      inner.written_at_last_file = written;
    }
    root_->Store(result);
    return result;
  }

  std::unique_ptr<ZippedORootDirectoryImpl> root_;
  uint32_t crc_ = 0;
  uint64_t bytes_ = 0;
  bool open_ = true;
};

ZippedODirectory* ZippedORootDirectoryImpl::CreateDir(const MetaData& meta) {
  ZippedItemData entry = EntryFrom(meta, true);
  Common::Locker<Mutex> hold(inner_->lock);
  if (Completed()) return nullptr;
  if (inner_->open_files != 0) {
    // Its records would land inside the open file's data.
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage);
    return nullptr;
  }
  if (CompressorFailed()) return nullptr;
  m_error = inner_->Note(inner_->formatter->WriteLocalHeader(inner_->out, entry));
  if (HasError()) return nullptr;
  m_error = inner_->Note(inner_->formatter->WriteLocalDataDescriptor(inner_->out, 0, 0, 0));
  auto root = std::make_unique<ZippedORootDirectoryImpl>(inner_, m_error);
  return new ZippedODirectoryImpl(entry.name, std::move(root));
}

o_file* ZippedORootDirectoryImpl::Create(const MetaData& meta) {
  ZippedItemData entry = EntryFrom(meta, false);
  Common::Locker<Mutex> hold(inner_->lock);
  if (Completed()) return nullptr;
  if (inner_->open_files != 0) return nullptr;
  if (CompressorFailed()) return nullptr;
  m_error = inner_->Note(inner_->formatter->WriteLocalHeader(inner_->out, entry));
  if (HasError()) return nullptr;
  auto root = std::make_unique<ZippedORootDirectoryImpl>(inner_, m_error);
  inner_->open_files = 1;
  return new ZippedOFileImpl(std::move(root));
}

void ZippedORootDirectoryImpl::Flush() {
  Common::Locker<Mutex> hold(inner_->lock);
  if (Completed()) return;
  if (inner_->open_files != 0) {
    // The open entry's data and descriptor still have to pass through the compressor, whose
    // workers completing the archive ends: the caller flushes or deletes the file first.
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage);
    return;
  }
  inner_->completed = true;
  if (!CompressorFailed()) {
    m_error = inner_->Note(inner_->formatter->WriteCentralDirectory(inner_->out));
    if (m_error.IsSuccess()) {
      m_error = inner_->Note(inner_->formatter->WriteZipTail(inner_->out, inner_->comment));
    }
  }
  Common::Error closed = inner_->compressor->Close();
  if (m_error.IsSuccess() && !closed.IsSuccess()) m_error = closed;
  inner_->out->Flush();
}

}  // namespace

ZippedODirectory* CreateZipDirectory(o_file* out, CompressionLevel level, const char* comment, const char* codepage,
                                     Common::Error& error) {
  auto inner = std::make_shared<InnerData>();
  inner->level = level;
  inner->out = out;
  inner->comment = comment != nullptr ? comment : "";
  // The end record holds the comment's length in 16 bits.
  if (inner->comment.size() > 0xFFFF) inner->comment.resize(0xFFFF);
  try {
    inner->formatter = std::make_unique<LowLevel::ZipFormatter>(level, codepage);
  } catch (const Common::Error& thrown) {
    error = thrown;
    return nullptr;
  }
  inner->compressor = CreateZipCompressor(out, level);
  error = Common::Error();
  return new ZippedORootDirectoryImpl(std::move(inner), Common::Error());
}

ZippedODirectory* CreateZipDirectory(o_file* out, CompressionLevel level, const char* comment, const char* codepage) {
  Common::Error dropped;
  return CreateZipDirectory(out, level, comment, codepage, dropped);
}

}  // namespace FileZ
