// The compressor's two workers: order, back pressure and failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/file/zip/zip_compressor.h"
#include "core/file/zip/zip_test_support.h"

namespace {

using ZipTest::Inflate;

using FileZ::CreateZipCompressor;
using ZipTest::CaptureOutput;

// An output slower than deflate, so that the queues fill and the bound is what holds them.
class SlowOutput : public CaptureOutput {
 public:
  void Write(const void* data, size_t size, size_t& written) override {
    // The sleep runs on the write worker, so finished blocks pile up and both the caller and the
    // deflate worker must wait for room.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    CaptureOutput::Write(data, size, written);
  }
};

std::string Noise(size_t size) {
  // The fixed seed gives the same bytes on every run. Deflate can hardly shrink them, so about as
  // much reaches the write queue as went in.
  std::mt19937 random(7);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

// After Close no worker is left: every call that would wait for one returns at once.
TEST(ZipCompressor, CallsAfterCloseReturnAtOnce) {
  for (unsigned level : {0u, 7u}) {
    SCOPED_TRACE(level);
    CaptureOutput out;
    auto compressor = CreateZipCompressor(&out, level);
    ASSERT_TRUE(compressor->Close().IsSuccess());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(compressor->Flush().Code(), 0x4001Fu);
    EXPECT_EQ(compressor->ZipAndWrite(compressor->CreateRawData("x", 1)).Code(), 0x4001Fu);
    EXPECT_EQ(compressor->Write(compressor->CreateRawData("x", 1)).Code(), 0x4001Fu);
    EXPECT_TRUE(compressor->Close().IsSuccess());
    compressor.reset();
    // No wait for a worker that is gone; room for a thread stalled by a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(out.bytes.empty());
  }
}

TEST(ZipCompressor, QueuedBytesNeverExceedTheBound) {
  for (unsigned level : {0u, 2u, 7u}) {
    SCOPED_TRACE(level);
    SlowOutput out;
    std::atomic<int64_t> peak{0};
    // Four input blocks fill the bound exactly, and at level 0 all four fit. When deflating, 4096
    // bytes must stay free beside the input, so a fourth waits: 4 * 16384 + 4096 = 69632, over
    // 65536.
    constexpr uint64_t kBound = 64 * 1024;
    auto compressor = CreateZipCompressor(&out, level, kBound, &peak);
    const std::string data = Noise(2 << 20);
    for (size_t at = 0; at < data.size(); at += 16384) {
      ASSERT_TRUE(compressor->ZipAndWrite(compressor->CreateRawData(data.data() + at, 16384)).IsSuccess());
    }
    // Flush must come before Close: it queues the finish marker that makes deflate end its stream,
    // which Close does not do.
    ASSERT_TRUE(compressor->Flush().IsSuccess());
    ASSERT_TRUE(compressor->Close().IsSuccess());
    EXPECT_LE(peak.load(), static_cast<int64_t>(kBound));
    EXPECT_GT(peak.load(), static_cast<int64_t>(kBound / 2)) << "the output did hold things up";
    EXPECT_EQ(compressor->GetWrittenCount(), out.bytes.size());
    EXPECT_EQ(level == 0 ? out.bytes : Inflate(out.bytes, data.size()), data);
  }
}

// With a bound far above the input, what limits the queue is deflate: a caller that copies
// faster than deflate runs holds a few blocks ahead of it, not the whole file. The data deflates
// to almost nothing, so the peak is the input waiting.
TEST(ZipCompressor, OnlyAFewBlocksWaitForDeflate) {
  CaptureOutput out;
  std::atomic<int64_t> peak{0};
  constexpr size_t kBlock = 65536;
  auto compressor = CreateZipCompressor(&out, 7, 50 << 20, &peak);
  const std::string data(16 << 20, 'x');
  for (size_t at = 0; at < data.size(); at += kBlock) {
    ASSERT_TRUE(compressor->ZipAndWrite(compressor->CreateRawData(data.data() + at, kBlock)).IsSuccess());
  }
  ASSERT_TRUE(compressor->Flush().IsSuccess());
  ASSERT_TRUE(compressor->Close().IsSuccess());
  // Four blocks may be queued while a fifth is in deflate: it has left the block count, but its
  // bytes count until consumed. That is 5 * 65536 = 327680; the sixth is room for output waiting
  // to be written.
  EXPECT_LE(peak.load(), static_cast<int64_t>(6 * kBlock));
  EXPECT_EQ(Inflate(out.bytes, data.size()), data);
}

TEST(ZipCompressor, RawBlocksKeepTheirPlaceBehindDeflatedOnes) {
  CaptureOutput out;
  auto compressor = CreateZipCompressor(&out, 7);
  const std::string text(50000, 't');
  ASSERT_TRUE(compressor->ZipAndWrite(compressor->CreateRawData(text.data(), text.size())).IsSuccess());
  // Flush ends the first stream and waits for the write worker, so the size read next is exactly
  // where RAW will start.
  ASSERT_TRUE(compressor->Flush().IsSuccess());
  const size_t deflated = out.bytes.size();
  ASSERT_TRUE(compressor->Write(compressor->CreateRawData("RAW", 3)).IsSuccess());
  // A finished stream takes no more input, so the next entry needs a fresh one. The deflate worker
  // has been idle since Flush and is not using the old one.
  ASSERT_TRUE(compressor->Reset().IsSuccess());
  ASSERT_TRUE(compressor->ZipAndWrite(compressor->CreateRawData("next", 4)).IsSuccess());
  ASSERT_TRUE(compressor->Flush().IsSuccess());
  EXPECT_EQ(Inflate(out.bytes.substr(0, deflated), text.size()), text);
  EXPECT_EQ(out.bytes.substr(deflated, 3), "RAW");
  EXPECT_EQ(Inflate(out.bytes.substr(deflated + 3), 4), "next");
}

TEST(ZipCompressor, OutputFailureIsStoredAndNothingMoreIsWritten) {
  CaptureOutput out;
  out.fail_after = 10000;
  auto compressor = CreateZipCompressor(&out, 0);
  const std::string data = Noise(8192);
  Common::Error last;
  // The failure arises on the write worker, so which call first returns it depends on timing.
  // Flush waits for that worker and so returns it for certain.
  for (int i = 0; i < 20 && last.IsSuccess(); ++i) {
    last = compressor->ZipAndWrite(compressor->CreateRawData(data.data(), data.size()));
  }
  Common::Error flushed = compressor->Flush();
  EXPECT_EQ(flushed.Code(), 0x40004u);
  EXPECT_EQ(compressor->StoredError().Code(), 0x40004u);
  EXPECT_FALSE(out.HasError()) << "taken from the output";
  // The first 8192 bytes stay under the 10000 limit; the second block would reach 16384 and fails,
  // and later ones are dropped before they reach the output.
  EXPECT_EQ(out.failures, 1);
  EXPECT_EQ(out.bytes.size(), 8192u);
  EXPECT_EQ(compressor->ZipAndWrite(compressor->CreateRawData("x", 1)).Code(), 0x40004u);
}

TEST(ZipCompressor, BlockLargerThanTheBoundIsAdmittedWhenNothingIsQueued) {
  CaptureOutput out;
  auto compressor = CreateZipCompressor(&out, 2, 4096, nullptr);
  const std::string data = Noise(100000);
  ASSERT_TRUE(compressor->ZipAndWrite(compressor->CreateRawData(data.data(), data.size())).IsSuccess());
  // The first block was let in because nothing was queued. This one waits until the count is back
  // at 0, since 100000 bytes cannot fit under 4096.
  ASSERT_TRUE(compressor->ZipAndWrite(compressor->CreateRawData(data.data(), data.size())).IsSuccess());
  ASSERT_TRUE(compressor->Flush().IsSuccess());
  EXPECT_EQ(Inflate(out.bytes, 2 * data.size()), data + data);
}

TEST(ZipCompressor, LevelTable) {
  struct Case {
    unsigned level;
    bool deflates;
    int deflate_level;
    int strategy;
  } cases[] = {{0, false, 0, Z_DEFAULT_STRATEGY}, {1, true, 0, Z_DEFAULT_STRATEGY},  {2, true, 1, Z_DEFAULT_STRATEGY},
               {7, true, 6, Z_DEFAULT_STRATEGY},  {10, true, 9, Z_DEFAULT_STRATEGY}, {11, true, 1, Z_HUFFMAN_ONLY},
               {12, true, 1, Z_DEFAULT_STRATEGY}, {40, true, 1, Z_DEFAULT_STRATEGY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    int level = 0;
    int strategy = 0;
    EXPECT_EQ(FileZ::DeflateSettings(c.level, level, strategy), c.deflates);
    // For level 0 the function returns before it sets the deflate level, but the strategy is set
    // first and can be checked in each case.
    if (c.deflates) {
      EXPECT_EQ(level, c.deflate_level);
    }
    EXPECT_EQ(strategy, c.strategy);
  }
  EXPECT_LE(FileZ::DefaultMemoryBound(), 50u << 20);
  EXPECT_GT(FileZ::DefaultMemoryBound(), 0u);
}

}  // namespace
