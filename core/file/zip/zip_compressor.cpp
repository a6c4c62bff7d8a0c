#include "core/file/zip/zip_compressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

#include "core/common/event.h"
#include "core/common/mutex.h"
#include "core/common/thread.h"
#include "core/file/file_errors.h"

namespace FileZ {

raw_data::~raw_data() = default;
ZipCompressor::~ZipCompressor() = default;

uint64_t DefaultMemoryBound() {
  constexpr uint64_t kMax = 50ULL * 1024 * 1024;
  Common::MemoryInfo info{};
  Common::GetMemoryInfo(info);
  return std::min<uint64_t>(info.total / 10, kMax);
}

bool DeflateSettings(CompressionLevel level, int& deflate_level, int& strategy) {
  strategy = Z_DEFAULT_STRATEGY;
  if (level == 0) return false;
  if (level == 1) {
    deflate_level = 0;
  } else if (level <= 10) {
    deflate_level = static_cast<int>(level) - 1;
  } else {
    deflate_level = 1;
    if (level == 11) strategy = Z_HUFFMAN_ONLY;
  }
  return true;
}

namespace {

constexpr size_t kOutputBlock = 4096;
// Input blocks waiting for deflate at most. Deflate is the slow stage: a caller that reads its
// file faster would otherwise fill the whole memory bound with one file's copied bytes, while a
// few blocks already keep deflate busy.
constexpr int64_t kDeflateAhead = 4;

using Queue = std::deque<std::unique_ptr<raw_data>>;  // null: the finish marker

class ZipAsyncCompressorImpl;

struct WorkerRecord {
  ZipAsyncCompressorImpl* compressor;
  void (ZipAsyncCompressorImpl::*process)(std::unique_ptr<raw_data>);
  Queue* queue;
  Mutex* lock;
  Event* ready;
  Event* idle;
  std::atomic<bool>* stop;
};

class ZipAsyncCompressorImpl final : public ZipCompressor {
 public:
  ZipAsyncCompressorImpl(o_file* out, CompressionLevel level, uint64_t bound, std::atomic<int64_t>* peak)
      : out_(out), level_(level), bound_(static_cast<int64_t>(bound)), peak_(peak) {
    std::memset(&stream_, 0, sizeof stream_);
    static_cast<void>(Reset());  // a failure stays stored and is every later call's answer
    deflate_record_ = {this,
                       &ZipAsyncCompressorImpl::ZipProcess,
                       &deflate_queue_,
                       &deflate_lock_,
                       &deflate_ready_,
                       &deflate_idle_,
                       &deflate_stop_};
    write_record_ = {
        this,        &ZipAsyncCompressorImpl::WriteProcess, &write_queue_, &write_lock_, &write_ready_, &write_idle_,
        &write_stop_};
    deflate_thread_ = std::make_unique<Common::Thread>(&WorkerStub, &deflate_record_);
    write_thread_ = std::make_unique<Common::Thread>(&WorkerStub, &write_record_);
  }

  ~ZipAsyncCompressorImpl() override {
    // Nobody is left to hear of a failed write: the archive's owner had its Flush for that.
    if (deflate_thread_ || write_thread_) static_cast<void>(Close());
    if (stream_open_) deflateEnd(&stream_);
  }

  Common::Error Write(std::unique_ptr<raw_data> block) override {
    if (Closed()) return ClosedError();
    Common::Error result = StoredError();
    if (!result.IsSuccess()) return result;
    const int64_t size = static_cast<int64_t>(block->size);
    ReserveRoom(size, 0);
    if (result = StoredError(); !result.IsSuccess()) {
      ReleaseQueued(size);
      return result;
    }
    deflate_idle_.Wait();
    QueueForWriting(std::move(block));
    return StoredError();
  }

  Common::Error ZipAndWrite(std::unique_ptr<raw_data> block) override {
    if (level_ == 0) return Write(std::move(block));
    if (Closed()) return ClosedError();
    Common::Error result = StoredError();
    if (!result.IsSuccess()) return result;
    WaitForDeflateToCatchUp();
    const int64_t size = static_cast<int64_t>(block->size);
    // Room for one output block beside the input: deflate may emit it while the write worker
    // is idle, and the bound must hold then too.
    ReserveRoom(size, static_cast<int64_t>(kOutputBlock));
    if (result = StoredError(); !result.IsSuccess()) {
      ReleaseQueued(size);
      return result;
    }
    deflate_blocks_.fetch_add(1);
    {
      Common::Locker<Mutex> hold(deflate_lock_);
      deflate_queue_.push_back(std::move(block));
      deflate_idle_.Reset();
    }
    deflate_ready_.Set();
    return StoredError();
  }

  Common::Error Reset() override {
    if (level_ == 0) return StoredError();
    int deflate_level = 0;
    int strategy = 0;
    DeflateSettings(level_, deflate_level, strategy);
    if (stream_open_) deflateEnd(&stream_);
    std::memset(&stream_, 0, sizeof stream_);
    stream_open_ = deflateInit2(&stream_, deflate_level, Z_DEFLATED, -15, 8, strategy) == Z_OK;
    if (!stream_open_) SetError(FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory), true);
    return StoredError();
  }

  Common::Error Flush() override {
    if (Closed()) return ClosedError();
    if (level_ != 0) {
      {
        Common::Locker<Mutex> hold(deflate_lock_);
        deflate_queue_.push_back(nullptr);
        deflate_idle_.Reset();
      }
      deflate_ready_.Set();
    }
    deflate_idle_.Wait();
    write_idle_.Wait();
    return StoredError();
  }

  Common::Error Close() override {
    StopWorker(deflate_stop_, deflate_idle_, deflate_ready_);
    StopWorker(write_stop_, write_idle_, write_ready_);
    if (deflate_thread_) deflate_thread_->Wait();
    if (write_thread_) write_thread_->Wait();
    deflate_thread_.reset();
    write_thread_.reset();
    return StoredError();
  }

  std::unique_ptr<raw_data> CreateRawData(const void* data, size_t size) override {
    auto block = std::make_unique<ClearRawData>();
    block->bytes.reset(new unsigned char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(block->bytes.get(), data, size);
    block->size = size;
    block->capacity = size;
    return block;
  }

  uint64_t GetWrittenCount() const override { return written_.load(); }

  Common::Error StoredError() override {
    Common::Locker<Mutex> hold(error_lock_);
    return error_;
  }

 private:
  static unsigned int WorkerStub(void* argument) {
    auto* record = static_cast<WorkerRecord*>(argument);
    for (;;) {
      record->lock->Lock();
      if (record->queue->empty()) {
        record->idle->Set();
        record->ready->Reset();
        if (record->stop->load()) {
          record->lock->Unlock();
          break;
        }
        record->lock->Unlock();
        record->ready->Wait();
        record->lock->Lock();
        if (record->queue->empty()) {
          bool stop = record->stop->load();
          record->lock->Unlock();
          if (stop) break;
          continue;
        }
      }
      std::unique_ptr<raw_data> element = std::move(record->queue->front());
      record->queue->pop_front();
      record->lock->Unlock();
      (record->compressor->*record->process)(std::move(element));
    }
    record->idle->Set();
    return 0;
  }

  // After Close no worker is left to take a block or to signal idle: waiting would be for ever.
  bool Closed() const { return !deflate_thread_ && !write_thread_; }
  static Common::Error ClosedError() { return FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage); }

  void StopWorker(std::atomic<bool>& stop, Event& idle, Event& ready) {
    stop.store(true);
    idle.Wait();
    ready.Set();
  }

  void SetError(const Common::Error& error, bool replace) {
    Common::Locker<Mutex> hold(error_lock_);
    if (replace || error_.IsSuccess()) error_ = error;
  }

  bool Failed() {
    Common::Locker<Mutex> hold(error_lock_);
    return !error_.IsSuccess();
  }

  // Counts `size` as queued if `fits` says the count before it allows, checking and adding in
  // one step: the caller and the deflate worker both add, and a check followed by a separate
  // add would let each fill the room the other had just seen.
  template <class Fits>
  bool TryAddQueued(int64_t size, Fits fits) {
    int64_t before = queued_.load();
    while (fits(before)) {
      if (queued_.compare_exchange_weak(before, before + size)) {
        NotePeak(before + size);
        return true;
      }
    }
    return false;
  }

  void NotePeak(int64_t now) {
    if (peak_ != nullptr) {
      int64_t seen = peak_->load();
      while (now > seen && !peak_->compare_exchange_weak(seen, now)) {
      }
    }
  }

  void ReleaseQueued(int64_t size) {
    queued_.fetch_sub(size);
    memory_released_.Set();
  }

  // Back pressure on the caller, which then holds room for `size`. A block larger than the bound
  // is let in when nothing is queued, so that the wait always ends.
  void ReserveRoom(int64_t size, int64_t slack) {
    for (;;) {
      const bool failed = Failed();
      if (TryAddQueued(size, [&](int64_t queued) { return failed || queued == 0 || queued + size + slack <= bound_; }))
        return;
      memory_released_.Wait();
    }
  }

  // The deflate worker sets memory released after each block it has taken in; after a failure it
  // only drops blocks, so the caller goes on to hear of the failure.
  void WaitForDeflateToCatchUp() {
    while (deflate_blocks_.load() >= kDeflateAhead && !Failed()) memory_released_.Wait();
  }

  // The block's room is already counted.
  void QueueForWriting(std::unique_ptr<raw_data> block) {
    pending_writes_.fetch_add(1);
    {
      Common::Locker<Mutex> hold(write_lock_);
      write_queue_.push_back(std::move(block));
      write_idle_.Reset();
    }
    write_ready_.Set();
  }

  // The deflate worker: one input block, or the finish marker, into 4,096-byte output blocks.
  void ZipProcess(std::unique_ptr<raw_data> element) {
    const bool finish = element == nullptr;
    int64_t unconsumed = finish ? 0 : static_cast<int64_t>(element->size);
    // Counted off before the room is given back: the caller waiting for deflate to catch up
    // wakes on the release.
    if (!finish) deflate_blocks_.fetch_sub(1);
    if (!stream_open_ || Failed()) {
      // Nothing more goes out after a failure; the input only gives its room back.
      ReleaseQueued(unconsumed);
      return;
    }
    if (!finish) {
      stream_.next_in = element->bytes.get() + element->offset;
      stream_.avail_in = static_cast<uInt>(element->size);
    } else {
      stream_.next_in = nullptr;
      stream_.avail_in = 0;
    }
    for (;;) {
      if (!current_) {
        current_ = std::make_unique<ClearRawData>();
        current_->bytes.reset(new unsigned char[kOutputBlock]);
        current_->capacity = kOutputBlock;
      }
      stream_.next_out = current_->bytes.get();
      stream_.avail_out = static_cast<uInt>(kOutputBlock);
      int rc = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        SetError(FileErrors::Make(COMMON_LINE_TAG, FileErrors::kWrite), false);
        break;
      }
      // Input that deflate has taken is no longer held here.
      int64_t consumed = unconsumed - static_cast<int64_t>(stream_.avail_in);
      if (consumed > 0) {
        unconsumed -= consumed;
        ReleaseQueued(consumed);
      }
      const size_t produced = kOutputBlock - stream_.avail_out;
      const bool full = stream_.avail_out == 0;
      if (produced != 0) {
        ReserveOutputRoom(static_cast<int64_t>(produced));
        current_->size = produced;
        QueueForWriting(std::move(current_));
      }
      if (!full) break;
    }
    ReleaseQueued(unconsumed);
  }

  // The deflate worker's own back pressure: while the write worker has work it will give room.
  // With nothing left to write the block goes in regardless; the caller keeps one output
  // block of room free for exactly that case.
  void ReserveOutputRoom(int64_t size) {
    for (;;) {
      const bool go = pending_writes_.load() == 0 || Failed();
      if (TryAddQueued(size, [&](int64_t queued) { return go || queued + size <= bound_; })) return;
      output_drained_.Wait();
    }
  }

  void WriteProcess(std::unique_ptr<raw_data> element) {
    const size_t size = element->size;
    if (size != 0 && !Failed()) {
      written_.fetch_add(size);
      out_->Write(element->bytes.get() + element->offset, size);
      if (out_->HasError()) SetError(out_->GetError(), false);
    }
    pending_writes_.fetch_sub(1);
    ReleaseQueued(static_cast<int64_t>(size));
    output_drained_.Set();
  }

  o_file* out_;
  CompressionLevel level_;
  int64_t bound_;
  std::atomic<int64_t>* peak_;
  std::atomic<bool> deflate_stop_{false};
  std::atomic<bool> write_stop_{false};
  z_stream stream_;
  bool stream_open_ = false;
  Queue deflate_queue_;
  Queue write_queue_;
  Mutex deflate_lock_;
  Mutex write_lock_;
  Event deflate_ready_{false, false};
  Event write_ready_{false, false};
  Event deflate_idle_{true, false};
  Event write_idle_{true, false};
  Event memory_released_{false, false};
  Event output_drained_{false, false};
  WorkerRecord deflate_record_{};
  WorkerRecord write_record_{};
  std::unique_ptr<Common::Thread> deflate_thread_;
  std::unique_ptr<Common::Thread> write_thread_;
  std::atomic<uint64_t> written_{0};
  Common::Error error_;
  Mutex error_lock_;
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> pending_writes_{0};
  std::atomic<int64_t> deflate_blocks_{0};  // input blocks queued for deflate, not yet taken in
  std::unique_ptr<raw_data> current_;
};

}  // namespace

std::unique_ptr<ZipCompressor> CreateZipCompressor(o_file* out, CompressionLevel level) {
  return CreateZipCompressor(out, level, DefaultMemoryBound(), nullptr);
}

std::unique_ptr<ZipCompressor> CreateZipCompressor(o_file* out, CompressionLevel level, uint64_t memory_bound,
                                                   std::atomic<int64_t>* peak) {
  return std::make_unique<ZipAsyncCompressorImpl>(out, level, memory_bound, peak);
}

}  // namespace FileZ
