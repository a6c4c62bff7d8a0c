/*
 * Checks the archive interface from end to end: data written through the harness is read back and
 * compared, and files on the server's disk are measured or damaged directly. Tests that need only
 * a finished archive use the harness's Write and OpenRead, while those about commits, cancelling
 * and error records drive the calls themselves. Calls that must run on a coroutine go through
 * InCoroutine or a pair of move calls; the rest are made from the test's thread. Streams are
 * closed before their item, the item before the archive, and the archive is freed last.
 */
#include "standin/strata3/strata3.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "standin/strata3/format.h"
#include "standin/strata3/testing/strata3_harness.h"

namespace {

using namespace strata3_test;
using Clock = std::chrono::steady_clock;

// Gives 0 when stat fails, so a missing file and an empty one look the same; the delete test uses
// that to see that the file is gone.
uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Reads the whole item with `readers` threads, each on its own stream and taking 1 MiB chunks
// from a shared counter, and checks every byte against what RandomAt gives.
void ReadInParallel(ArchiveHarness& h, const char* name, uint64_t size, int readers) {
  archive_item* item = nullptr;
  remote_archive* a = h.OpenRead(name, &item);
  const ar_stream_info* info = remote_archive_item_get_stream_info(item, 0);
  ASSERT_NE(nullptr, info);
  ASSERT_EQ(size, info->size);
  // `next` hands out chunks and `bytes` adds up what came back. A short read is not retried, so it
  // would leave `bytes` below `size` and fail the check at the end.
  std::atomic<uint64_t> next{0}, bytes{0};
  std::atomic<int> mismatches{0}, failures{0};
  const uint32_t chunk = 1u << 20;
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      // As the backup test does: each call moves into the archive's process and out again.
      archive_stream* s = nullptr;
      pylon_move_to_coroutine(archive_get_proc(a));
      int rc = archive_item_get_read_stream(item, 0, &s);
      pylon_move_from_coroutine();
      if (rc != 0) {
        ++failures;
        return;
      }
      std::string got(chunk, '\0'), want(chunk, '\0');
      for (;;) {
        uint64_t off = next.fetch_add(chunk);
        if (off >= size) break;
        // Only the read itself runs inside the archive's process. Making the expected bytes and
        // comparing them happen after moving out, so the threads can do that work side by side.
        pylon_move_to_coroutine(archive_get_proc(a));
        int n = archive_stream_read_simple(s, off, got.data(), chunk);
        pylon_move_from_coroutine();
        if (n < 0) {
          ++failures;
          break;
        }
        // Compares just the `n` bytes that arrived, since the rest of `got` may still hold an
        // earlier chunk.
        RandomAt(off, want.data(), static_cast<size_t>(n));
        if (memcmp(got.data(), want.data(), static_cast<size_t>(n)) != 0) ++mismatches;
        bytes += static_cast<uint64_t>(n);
      }
      pylon_move_to_coroutine(archive_get_proc(a));
      archive_stream_close(s);
      pylon_move_from_coroutine();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, mismatches.load());
  EXPECT_EQ(size, bytes.load());
  testpeers::storage::InCoroutine(h.fx.proc, [&] { return archive_item_close(item); });
  ar_error e{};
  EXPECT_EQ(0, remote_archive_close(a, &e));
  remote_archive_free(a);
}

// Level 2 asks for deflate, but the data does not compress, so this also covers the fallback to
// raw storage at full size.
TEST(Strata3, TwoHundredFiftySixMebibytesReadBackByFourReaders) {
  ArchiveHarness h;
  const uint64_t size = 256ull << 20;
  h.Write("big.hbkx", 2, size, 64 * 1024, RandomAt);
  // Random data is stored raw: the file is the data plus small headers and the index.
  uint64_t on_disk = FileSize(h.FileOf("big.hbkx"));
  EXPECT_GE(on_disk, size);
  // 256 MiB in 64 KiB writes makes 4096 writes, so the limit leaves less than 16 bytes of overhead
  // per write on average, index included.
  EXPECT_LT(on_disk, size + 64 * 1024);
  ReadInParallel(h, "big.hbkx", size, 4);
}

TEST(Strata3, CompressibleDataShrinksAtTheHigherLevelsAndRandomDataIsStoredRaw) {
  ArchiveHarness h;
  const uint64_t size = 8u << 20;
  const std::string text = TextOf(size);
  // Copies from one text made beforehand, so every level gets the same input and the file sizes
  // can be compared. The 100000-byte writes do not divide 8 MiB evenly: 83 full ones leave a last
  // write of 88608 bytes.
  auto fill_text = [&](uint64_t off, char* out, size_t n) { memcpy(out, text.data() + off, n); };
  uint64_t sizes[4];
  for (int level = 0; level <= 3; ++level) {
    std::string name = "text" + std::to_string(level) + ".hbkx";
    h.Write(name.c_str(), level, size, 100000, fill_text);
    sizes[level] = FileSize(h.FileOf(name));
  }
  // Level 0 keeps the text as it is, so headers, index and trailer make the file strictly larger
  // than the data.
  EXPECT_GT(sizes[0], size);
  EXPECT_LT(sizes[1], sizes[0] / 3);
  // Equal sizes are accepted between the deflating levels; only the step from raw to level 1 must
  // bring a large gain.
  EXPECT_LE(sizes[2], sizes[1]);
  EXPECT_LE(sizes[3], sizes[2]);
  // Every level reads back the same text.
  for (int level : {0, 3}) {
    std::string name = "text" + std::to_string(level) + ".hbkx";
    archive_item* item = nullptr;
    remote_archive* a = h.OpenRead(name.c_str(), &item);
    EXPECT_EQ(level == 3 ? 1u : 0u, remote_archive_item_get_stream_info(item, 0)->compressed);
    std::string back(size, '\0');
    testpeers::storage::InCoroutine(h.fx.proc, [&] {
      archive_stream* s = nullptr;
      EXPECT_EQ(0, archive_item_get_read_stream(item, 0, &s));
      // Reads that straddle blocks and pass the end.
      uint64_t off = 0;
      while (off < size) {
        // With full reads the offsets are 0, 3 and 6 MiB. The third asks for 3 MiB when only 2 MiB
        // are left in the stream and in `back`, so staying inside the buffer rests on the read
        // stopping at the end of the stream.
        int n = archive_stream_read_simple(s, off, back.data() + off, 3u << 20);
        EXPECT_GT(n, 0);
        // EXPECT_GT does not leave the loop, so without this break a read that returns 0 would
        // repeat forever.
        if (n <= 0) break;
        off += static_cast<uint64_t>(n);
      }
      // A read that starts exactly at the end gives 0 bytes and is not an error.
      EXPECT_EQ(0, archive_stream_read_simple(s, size, back.data(), 10));
      EXPECT_EQ(0, archive_stream_close(s));
      return archive_item_close(item);
    });
    // Compared as a bool so that a mismatch prints the level and not two 8 MiB strings.
    EXPECT_TRUE(back == text) << level;
    EXPECT_EQ(0, remote_archive_close(a, nullptr));
    remote_archive_free(a);
  }
  h.Write("random.hbkx", 3, 4u << 20, 65536, RandomAt);
  archive_item* item = nullptr;
  remote_archive* a = h.OpenRead("random.hbkx", &item);
  const ar_stream_info* info = remote_archive_item_get_stream_info(item, 0);
  EXPECT_EQ(0u, info->compressed);
  // `stored_bytes` equals the item's size exactly: nothing was deflated although level 3 was set,
  // and block headers are not counted in it.
  EXPECT_EQ(4u << 20, info->stored_bytes);
  // `info` belongs to the item, so it is read before this close.
  EXPECT_EQ(0, remote_archive_item_close(item));
  EXPECT_EQ(0, remote_archive_close(a, nullptr));
  remote_archive_free(a);
}

// A write held up by the server must end soon after a cancel from another thread, and the archive
// must then stay cancelled while its handles can still be released.
TEST(Strata3, CancelFromAnotherThreadEndsAWaitingWrite) {
  ArchiveHarness h;
  remote_archive* a = remote_archive_alloc(h.fx.proc);
  ar_error e{};
  ASSERT_EQ(0, remote_archive_open(a, h.dir, "c.hbkx", AR_IO_MODE_WRITE_CREATE, &e));
  archive_item* item = nullptr;
  ASSERT_EQ(0, remote_archive_item_add(a, "data", 4, 0, &item));
  archive_stream* s = nullptr;
  ASSERT_EQ(0, remote_archive_item_get_write_stream(item, 0, &s));
  h.fx.server->Script("pwrite", testpeers::storage::Rule{std::chrono::milliseconds(5000), 0, false, 1});
  std::thread canceller([&] {
    // Gives the write time to reach its wait. Should it start late, it would still get
    // AR_E_CANCELED, because a cancel also holds for later calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, remote_archive_cancel(a));
  });
  std::string block(1u << 20, 'x');
  auto t0 = Clock::now();
  int rc = testpeers::storage::InCoroutine(
      h.fx.proc, [&] { return archive_stream_write(s, 0, block.data(), static_cast<uint32_t>(block.size()), 0); });
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // The thread uses `a`, so it has to end before the archive is closed and freed.
  canceller.join();
  EXPECT_EQ(AR_E_CANCELED, rc);
  EXPECT_LT(ms, 2500);  // not the 5 s write; room for a thread stalled by a loaded machine
  EXPECT_EQ(AR_E_CANCELED, remote_archive_commit(a));
  EXPECT_EQ(AR_E_CANCELED, remote_archive_stream_close(s));
  EXPECT_EQ(AR_E_CANCELED, remote_archive_item_complete(item));
  // Closing the item and the archive still returns 0 after a cancel, even with autocommit at its
  // default, so the normal clean-up path works.
  EXPECT_EQ(0, remote_archive_item_close(item));
  EXPECT_EQ(0, remote_archive_close(a, &e));
  remote_archive_free(a);
}

// Damage inside a block shows only when that block is read, while damage to the file's structure
// already stops the open. Level 0 keeps the data raw, so the position of a data byte in the file
// can be worked out.
TEST(Strata3, DamageIsFoundNotReturned) {
  ArchiveHarness h;
  h.Write("d.hbkx", 0, 3u << 20, 65536, RandomAt);
  const std::string path = h.FileOf("d.hbkx");
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream(h.FileOf(name), std::ios::binary) << content;
  };
  std::string flipped = bytes;
  // Skips the file header and the first block's header and lands on data byte 100 of that block.
  // Only the block's CRC can reveal the changed bit.
  flipped[strata3_format::kHeaderSize + strata3_format::kBlockHeaderSize + 100] ^= 1;
  put("flipped.hbkx", flipped);
  // Losing a single byte already breaks the trailer, which is the last thing a commit writes.
  put("cut.hbkx", bytes.substr(0, bytes.size() - 1));
  put("short.hbkx", bytes.substr(0, 50));
  std::string header = bytes;
  header[20] ^= 1;
  put("header.hbkx", header);

  archive_item* item = nullptr;
  // The open succeeds because the index and the trailer are intact.
  remote_archive* a = h.OpenRead("flipped.hbkx", &item);
  testpeers::storage::InCoroutine(h.fx.proc, [&] {
    archive_stream* s = nullptr;
    EXPECT_EQ(0, archive_item_get_read_stream(item, 0, &s));
    char buf[4096];
    // The wanted range holds the flipped byte. The next read shows that the error does not stick
    // to the stream.
    EXPECT_EQ(AR_E_CORRUPT, archive_stream_read_simple(s, 0, buf, sizeof buf));
    EXPECT_EQ(4096, archive_stream_read_simple(s, 1u << 20, buf, sizeof buf));  // the next block is whole
    EXPECT_EQ(0, archive_stream_close(s));
    return archive_item_close(item);
  });
  EXPECT_EQ(0, remote_archive_close(a, nullptr));
  remote_archive_free(a);

  for (const char* name : {"cut.hbkx", "short.hbkx", "header.hbkx"}) {
    remote_archive* b = remote_archive_alloc(h.fx.proc);
    ar_error e{};
    EXPECT_EQ(AR_E_CORRUPT, remote_archive_open(b, h.dir, name, AR_IO_MODE_READ, &e)) << name;
    EXPECT_EQ(AR_E_CORRUPT, e.code);
    // A failed open leaves nothing to close, so the archive is freed directly.
    remote_archive_free(b);
  }
}

// The same archive handle is opened again after each failure, so a failed open must leave it
// usable.
TEST(Strata3, ErrorRecordsKeepTheFirstFailure) {
  ArchiveHarness h;
  remote_archive* a = remote_archive_alloc(h.fx.proc);
  ar_error e{};
  EXPECT_EQ(AR_E_NOT_FOUND, remote_archive_open(a, h.dir, "none.hbkx", AR_IO_MODE_READ, &e));
  EXPECT_EQ(AR_E_NOT_FOUND, e.code);
  EXPECT_EQ(AR_ERROR_KIND_ARCHIVE, e.kind);
  EXPECT_STREQ("remote_archive_open", e.function);
  EXPECT_STREQ("/none.hbkx", e.path);
  // The return value tells of the new failure, while `e` already holds a code and is left as it
  // was.
  EXPECT_EQ(AR_E_INVALID, remote_archive_open(a, h.dir, "../x", AR_IO_MODE_READ, &e));
  EXPECT_EQ(AR_E_NOT_FOUND, e.code);  // the first failure stays
  // 7 includes the read bit (2) along with 1 and 4 and is still refused, so the mode is not
  // treated as a loose mask. A null error record is accepted.
  EXPECT_EQ(AR_E_UNSUPPORTED, remote_archive_open(a, h.dir, "x", 7, nullptr));

  // A request that times out is a network failure with a connection record.
  const uint32_t t[6] = {200, 200, 200, 200, 200, 0};
  ar_io_quarry_set_dir_ops_timeout(h.dir, t);
  // The open is held for 1000 ms against the 200 ms limit in the first slot, so the client gives
  // up first.
  h.fx.server->Script("open", testpeers::storage::Rule{std::chrono::milliseconds(1000), 0, false, 1});
  // A fresh record is needed, since `e` already has a code and would not be filled.
  ar_error n{};
  EXPECT_EQ(AR_E_NET_TIMEOUT, remote_archive_open(a, h.dir, "slow.hbkx", AR_IO_MODE_WRITE_CREATE, &n));
  EXPECT_EQ(AR_ERROR_KIND_CONNECTION, n.kind);
  EXPECT_EQ(sizeof(ar_connection_record), n.size);
  // Pins the layout for callers that read the record by offset: 8 reserved bytes, 24 for the
  // address up to byte 32, then 16 for the identifier, 48 in all.
  EXPECT_EQ(48u, n.size);
  char addr[64];
  // The record belongs to the library and lasts until the next failure on this thread, so it is
  // used before the failing delete below.
  auto* record = static_cast<const ar_connection_record*>(n.data);
  EXPECT_GT(pylon_format_netaddr(&record->address, addr, sizeof addr), 0);
  EXPECT_EQ("127.0.0.1:" + std::to_string(h.fx.server->Port()), std::string(addr));
  remote_archive_free(a);

  EXPECT_EQ(AR_E_NOT_FOUND, remote_archive_delete(h.dir, "none.hbkx", nullptr));
}

// Commits after each of two items, then reopens the file. A reader goes by the last trailer alone,
// so the second commit's index has to list the first item too.
TEST(Strata3, CommitsAddUpAndDeleteRemoves) {
  ArchiveHarness h;
  remote_archive* a = remote_archive_alloc(h.fx.proc);
  ar_error e{};
  ASSERT_EQ(0, remote_archive_open(a, h.dir, "m.hbkx", AR_IO_MODE_WRITE_CREATE, &e));
  for (const char* name : {"one", "two"}) {
    archive_item* item = nullptr;
    ASSERT_EQ(0, remote_archive_item_add(a, name, 3, 0, &item));
    // A name may be added only once. The refused call gets the same out pointer and the lines
    // below go on using `item`, so a failed add must leave it unchanged.
    EXPECT_EQ(AR_E_INVALID, remote_archive_item_add(a, name, 3, 0, &item));
    archive_stream* s = nullptr;
    ASSERT_EQ(0, remote_archive_item_get_write_stream(item, 0, &s));
    testpeers::storage::InCoroutine(h.fx.proc, [&] {
      EXPECT_EQ(0, archive_stream_write(s, 0, name, 3, 0));
      // Three bytes are already in the stream, so the only offset accepted now is 3.
      EXPECT_EQ(AR_E_INVALID, archive_stream_write(s, 0, name, 3, 0));  // not at the end
      return 0;
    });
    EXPECT_EQ(0, remote_archive_stream_close(s));
    EXPECT_EQ(0, remote_archive_item_complete(item));
    EXPECT_EQ(0, remote_archive_item_close(item));
    EXPECT_EQ(0, remote_archive_commit(a));
  }
  EXPECT_EQ(0, remote_archive_close(a, &e));  // autocommit: nothing left to commit
  remote_archive_free(a);

  a = remote_archive_alloc(h.fx.proc);
  ASSERT_EQ(0, remote_archive_open(a, h.dir, "m.hbkx", AR_IO_MODE_READ, &e));
  for (const char* name : {"one", "two"}) {
    archive_item* item = nullptr;
    ASSERT_EQ(1, remote_archive_item_query(a, name, 3, AR_ITEM_QUERY_ANY, &item));
    EXPECT_EQ(3u, remote_archive_item_get_stream_info(item, 0)->size);
    EXPECT_EQ(0, remote_archive_item_close(item));
  }
  archive_item* none = nullptr;
  // Both 0 and a negative code mean that the item was not found, so either passes.
  EXPECT_GE(0, remote_archive_item_query(a, "three", 5, AR_ITEM_QUERY_ANY, &none));
  EXPECT_EQ(0, remote_archive_close(a, &e));
  remote_archive_free(a);
  EXPECT_EQ(0, remote_archive_delete(h.dir, "m.hbkx", &e));
  EXPECT_EQ(0u, FileSize(h.FileOf("m.hbkx")));
}

TEST(Strata3, AnArchiveLeftWithoutCommitCannotBeRead) {
  ArchiveHarness h;
  remote_archive* a = remote_archive_alloc(h.fx.proc);
  // Autocommit is on by default and would let the close commit, so it is turned off before the
  // open.
  ASSERT_EQ(0, archive_set_autocommit(a, 0));
  ASSERT_EQ(0, remote_archive_open(a, h.dir, "u.hbkx", AR_IO_MODE_WRITE_CREATE, nullptr));
  EXPECT_EQ(0, remote_archive_close(a, nullptr));
  remote_archive_free(a);
  a = remote_archive_alloc(h.fx.proc);
  // The file exists but has no trailer, so the result is AR_E_CORRUPT and not AR_E_NOT_FOUND.
  EXPECT_EQ(AR_E_CORRUPT, remote_archive_open(a, h.dir, "u.hbkx", AR_IO_MODE_READ, nullptr));
  remote_archive_free(a);
}

TEST(Strata3Text, CodesAndIdentifiers) {
  EXPECT_STREQ("Archive operation canceled", ar_strerror(AR_E_CANCELED));
  // A negated pylon code has a text as well, not just the archive's own codes.
  EXPECT_STREQ("Request timed out", ar_strerror(-PYLON_ETIMEDOUT));
  EXPECT_EQ(1, ar_error_is_io(AR_E_NET));
  EXPECT_EQ(0, ar_error_is_io(AR_E_CANCELED));
  EXPECT_EQ(0, ar_error_is_io(AR_E_CORRUPT));
  uint8_t id[16];
  // i * 17 gives 0x00, 0x11, up to 15 * 17 = 0xff, so each byte prints as a doubled digit and the
  // text shows the byte order.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i * 17);
  char text[33];
  EXPECT_EQ(0, ar_uuid_to_str(text, id));
  EXPECT_STREQ("00112233445566778899aabbccddeeff", text);
}

}  // namespace
