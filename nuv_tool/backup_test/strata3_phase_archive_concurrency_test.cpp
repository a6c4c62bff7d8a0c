// The phase threads on the archive library over a storage server on loopback: one writer
// stores generated data as one item, several readers read it back in parallel, each call on a
// coroutine of the archive's process.
#include <gtest/gtest.h>

#include <stdexcept>

#include "nuv_tool/backup_test/data_generator.h"
#include "nuv_tool/backup_test/strata3_phase_archive.h"
#include "standin/strata3/testing/strata3_harness.h"

namespace {

using namespace BackupTest;

constexpr const char* kArchive = "nuv_backuptest.hbkx";

// The writing archive is closed and freed before a second one is opened for reading, so the read
// phase works from what was stored.
TEST(BackupStrata3Phases, WriterAndReadersMoveTheWholeItem) {
  // The flag is shared by the whole process, so a value left set by an earlier test could end the
  // phases early.
  g_cancelRequested = false;
  strata3_test::ArchiveHarness harness;
  // That is 3145733 bytes: 48 write chunks of 65536 and one of 5, or 3 read chunks of 1048576 and
  // one of 5.
  const uint64_t total = 3 * 1048576 + 5;  // the last chunk ends inside a generator output
  const uint64_t writeChunk = 65536, readChunk = 1048576;

  remote_archive* writing = remote_archive_alloc(harness.fx.proc);
  ASSERT_NE(writing, nullptr);
  static_cast<void>(remote_archive_set_compr_lvl(writing, 2));
  static_cast<void>(archive_set_autocommit(writing, 0));
  ar_error error{};
  ASSERT_EQ(remote_archive_open(writing, harness.dir, kArchive, AR_IO_MODE_WRITE_CREATE, &error), 0);
  ASSERT_EQ(remote_archive_set_meta(writing, AR_META_TYPE, "file"), 0);
  ASSERT_EQ(remote_archive_slice_create(writing, 1), 0);
  archive_item* item = nullptr;
  // 15 is the length of the name without its terminator; the query in the read phase must pass the
  // same name and length.
  ASSERT_EQ(remote_archive_item_add(writing, "backuptest_data", 15, 0, &item), 0);
  archive_stream* stream = nullptr;
  ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &stream), 0);
  {
    // The thread functions hold references to the state and the archive, so both are declared
    // before the threads object and destroyed after it.
    WritePhaseState state;
    Strata3PhaseArchive archive(writing, stream, nullptr);
    PhaseThreads threads(state);
    threads.StartWatcher([&] { RunWatcher(state, archive, kWriteCancelLine); });
    threads.StartWorker([&] { RunWriter(state, archive); });
    DataGenerator generator(DataGenerator::SeedFromDevice());
    for (uint64_t offset = 0; offset < total; offset += writeChunk) {
      // At offset 3145728 only 5 bytes remain, so the last chunk is cut to that size.
      WriteChunk chunk{std::vector<uint8_t>(std::min(writeChunk, total - offset)), offset};
      generator.Fill(chunk.data.data(), chunk.data.size());
      ASSERT_TRUE(state.Push(std::move(chunk), 2));
    }
    // Comes before the join, so the threads are waited for only once nothing more will be pushed.
    state.FinishProducing();
    threads.Join();
    // The results are read after the join, when the worker can no longer change them.
    ASSERT_FALSE(state.workerError);
    EXPECT_EQ(state.bytesWritten, total);
  }
  // Closed from the inside out: stream, item, slice, then the commit, and only then the archive
  // itself.
  EXPECT_EQ(remote_archive_stream_close(stream), 0);
  EXPECT_EQ(remote_archive_item_complete(item), 0);
  EXPECT_EQ(remote_archive_item_close(item), 0);
  EXPECT_EQ(remote_archive_slice_finish(writing), 0);
  EXPECT_EQ(remote_archive_commit(writing), 0);
  EXPECT_EQ(remote_archive_close(writing, &error), 0);
  remote_archive_free(writing);

  remote_archive* reading = remote_archive_alloc(harness.fx.proc);
  ASSERT_EQ(remote_archive_open(reading, harness.dir, kArchive, AR_IO_MODE_READ, &error), 0);
  archive_item* stored = nullptr;
  // The expected result is 1 here, not the 0 of the calls around it.
  ASSERT_EQ(remote_archive_item_query(reading, "backuptest_data", 15, AR_ITEM_QUERY_ANY, &stored), 1);
  const ar_stream_info* info = remote_archive_item_get_stream_info(stored, 0);
  ASSERT_NE(info, nullptr);
  // The read loop takes its offsets from the expected total, so the stored size must match before
  // reading starts.
  ASSERT_EQ(info->size, total);
  {
    // Four chunks go to three readers, so they cannot be shared out as one each.
    const unsigned n = 3;
    ReadPhaseState state;
    Strata3PhaseArchive archive(reading, nullptr, stored);
    PhaseThreads threads(state);
    threads.StartWatcher([&] { RunWatcher(state, archive, kReadCancelLine); });
    // The index is captured by value, because the loop changes it while the started threads run.
    for (unsigned i = 0; i < n; ++i) threads.StartWorker([&, i] { RunReader(i, state, archive, readChunk); });
    for (uint64_t offset = 0; offset < total; offset += readChunk) {
      const auto size = static_cast<uint32_t>(std::min(readChunk, total - offset));
      ASSERT_TRUE(state.Push(ReadChunk{offset, size}, 16 * n));
    }
    state.FinishProducing();
    threads.Join();
    ASSERT_FALSE(state.workerError);
    // One counter adds up what all the readers have read.
    EXPECT_EQ(state.bytesRead.load(), total);
    // This call needs a coroutine, so the test thread borrows one, and it waits until the readers
    // have been joined.
    EXPECT_EQ(InArchiveCoroutine(archive.Process(), [&] { return archive_item_close(stored); }), 0);
  }
  EXPECT_EQ(remote_archive_close(reading, &error), 0);
  remote_archive_free(reading);
  EXPECT_EQ(remote_archive_delete(harness.dir, kArchive, &error), 0);
}

TEST(BackupStrata3Phases, CallThatThrowsLeavesTheCoroutineFirst) {
  pylon_process* process = pylon_process_alloc("backup-test");
  ASSERT_NE(process, nullptr);
  EXPECT_THROW(InArchiveCoroutine(process,
                                  []() -> int {
                                    EXPECT_NE(__pylon_thread_tls.co, nullptr) << "the call runs on a coroutine";
                                    throw std::runtime_error("inside");
                                  }),
               std::runtime_error);
  EXPECT_EQ(__pylon_thread_tls.co, nullptr) << "the thread moved back out before the rethrow";
  // Already on a coroutine, the call runs directly, and the thread stays on it.
  ASSERT_EQ(pylon_move_to_coroutine(process), 0);
  pylon_co* outer = __pylon_thread_tls.co;
  // The lambda gives 7 only when it sees the outer coroutine; 0 would mean that it ran on another
  // one.
  EXPECT_EQ(InArchiveCoroutine(process, [&] { return __pylon_thread_tls.co == outer ? 7 : 0; }), 7);
  EXPECT_EQ(__pylon_thread_tls.co, outer);
  // The nested call left the thread on its coroutine, so the move made by hand needs its own way
  // out before the process is freed.
  pylon_move_from_coroutine();
  pylon_process_free(process);
}

}  // namespace
