// Several threads and coroutines on one process and one client: the baton must keep the shared
// archive, stream and connection-pool state to one runner at a time (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "standin/strata3/strata3.h"
#include "standin/strata3/testing/strata3_harness.h"

namespace {

using namespace strata3_test;

// Twelve 1 MiB chunks are handed out through `next`, and each thread reads its share on its own
// stream of the one shared item. Besides the byte comparison, the sum in `bytes` must equal
// `size`, so a chunk that was skipped or read twice would show.
TEST(Strata3Concurrency, FourReaderThreadsShareOneArchive) {
  ArchiveHarness h;
  const uint64_t size = 12u << 20;
  h.Write("r.hbkx", 1, size, 65536, RandomAt);
  archive_item* item = nullptr;
  remote_archive* a = h.OpenRead("r.hbkx", &item);
  std::atomic<uint64_t> next{0}, bytes{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      testpeers::storage::InCoroutine(archive_get_proc(a), [&] {
        archive_stream* s = nullptr;
        if (archive_item_get_read_stream(item, 0, &s) != 0) return ++bad;
        std::string got(1u << 20, '\0'), want(1u << 20, '\0');
        // fetch_add returns the old value, so no two readers get the same offset, and a reader
        // ends once its offset reaches `size`. The last useful offset is 11 MiB and `size` is a
        // whole number of chunks, so a short read counts as a failure here.
        for (uint64_t off; (off = next.fetch_add(1u << 20)) < size;) {
          int n = archive_stream_read_simple(s, off, got.data(), 1u << 20);
          if (n != 1 << 20) return ++bad;
          RandomAt(off, want.data(), want.size());
          if (got != want) ++bad;
          bytes += static_cast<uint64_t>(n);
        }
        return archive_stream_close(s);
      });
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(size, bytes.load());
  // The item is closed only after the joins, because the readers' streams were opened from it.
  testpeers::storage::InCoroutine(h.fx.proc, [&] { return archive_item_close(item); });
  EXPECT_EQ(0, remote_archive_close(a, nullptr));
  remote_archive_free(a);
}

struct Job {
  quarry_file* file;
  int64_t offset;
  int rc = 0;
  pylon_co_waitgroup* group;
};

TEST(Strata3Concurrency, CoroutinesShareTheConnectionPool) {
  ArchiveHarness h;
  testpeers::storage::InCoroutine(h.fx.proc, [&] {
    EXPECT_EQ(0, quarry_client_set_max_connections(h.client, 3));
    quarry_file* f = nullptr;
    EXPECT_EQ(0, quarry_file_open(h.client, &f, "/pool.dat", QUARRY_O_RDWR | QUARRY_O_CREAT));
    std::string data(1u << 20, '\0');
    RandomAt(0, data.data(), data.size());
    quarry_iovec v{data.data(), data.size()};
    EXPECT_EQ(static_cast<int>(data.size()), quarry_file_pwrite(f, 0, &v, 1));
    // Sixteen readers on three connections: most wait in the pool for a free one.
    pylon_co_waitgroup group{};
    // Each coroutine keeps a pointer to its element, so the vector gets its full size here and
    // must not grow afterwards.
    std::vector<Job> jobs(16);
    // All sixteen are counted before the first coroutine is created. Counting them one at a time
    // could let the group reach zero while later readers had not started.
    pylon_co_waitgroup_add(&group, 16);
    for (int i = 0; i < 16; ++i) {
      // Sixteen offsets 65536 apart cover exactly the 1 MiB written above, the last read starting
      // at 983040.
      jobs[i] = Job{f, i * 65536, 0, &group};
      pylon_co_create(
          nullptr,
          [](void* arg) {
            auto* j = static_cast<Job*>(arg);
            char buf[65536];
            j->rc = quarry_file_pread(j->file, j->offset, sizeof buf, buf);
            // The result is stored before the count goes down, since the waiting side reads `rc`
            // as soon as the group is empty.
            pylon_co_waitgroup_add(j->group, -1);
          },
          &jobs[i]);
    }
    // `group` and `jobs` are locals of this coroutine, so it must not leave before the last reader
    // has counted down.
    EXPECT_EQ(0, pylon_co_waitgroup_wait_timeout(&group, 0));
    for (const Job& j : jobs) EXPECT_EQ(65536, j.rc);
    quarry_stats st{};
    EXPECT_EQ(0, quarry_client_get_stats(h.client, &st, sizeof st));
    EXPECT_LE(st.connects, 3u);
    EXPECT_GT(st.pool_waits, 0u);
    return quarry_file_close(f);
  });
}

}  // namespace
