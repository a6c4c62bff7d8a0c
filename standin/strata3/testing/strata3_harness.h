/*
 * Runs the whole life of an archive through the public interface so that a test can start from a
 * finished file. Write and OpenRead belong together through the fixed item name "data": one
 * creates and commits that item, the other opens the archive and looks it up. OpenRead hands over
 * both handles, and the caller closes the item, then closes and frees the archive.
 */
#pragma once
// Set-up for the archive tests: a storage server, a client and an archive directory on it, and
// data whose bytes follow from their offset, so a reader can check any chunk on its own.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "standin/strata3/strata3.h"
#include "testpeers/storage_server/storage_fixture.h"

namespace strata3_test {

// The result depends on `x` alone, and neighbouring inputs give unrelated outputs. The unsigned
// arithmetic is meant to wrap.
inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Incompressible bytes at [offset, offset + size), offset a multiple of 8.
inline void RandomAt(uint64_t offset, char* out, size_t size) {
  for (size_t i = 0; i < size; i += 8) {
    // Each 8-byte word comes from its index in the stream, so offset 8 starts with Mix(1)
    // whichever chunk it falls in. An offset of 4 would start with the first byte of word 0 and
    // not match, hence the multiple of 8.
    uint64_t v = Mix((offset + i) / 8);
    memcpy(out + i, &v, std::min<size_t>(8, size - i));
  }
}

// Log-like text that deflate shrinks well.
inline std::string TextOf(size_t size) {
  std::string s;
  uint64_t n = 0;
  while (s.size() < size) {
    s += "2026-12-26 10:" + std::to_string(n % 60) + " backup chunk " + std::to_string(Mix(n) % 1000) +
         " stored in slice " + std::to_string(n % 7) + " status ok\n";
    ++n;
  }
  // Cuts the last line so that the length is exact.
  s.resize(size);
  return s;
}

struct ArchiveHarness {
  // Declared first and so destroyed last: the server and process outlive the puts in the
  // destructor.
  testpeers::storage::StorageFixture fx;
  quarry_client* client = nullptr;
  ar_io_dir* dir = nullptr;

  ArchiveHarness() {
    testpeers::storage::InCoroutine(fx.proc, [&] {
      client = fx.Client();
      if (ar_io_open_quarry_dir_cl(client, "/", &dir, 0) != 0) throw std::runtime_error("dir");
      const uint32_t t[6] = {30000, 30000, 30000, 30000, 30000, 0};
      ar_io_quarry_set_dir_ops_timeout(dir, t);
      return 0;
    });
  }
  ~ArchiveHarness() {
    testpeers::storage::InCoroutine(fx.proc, [&] {
      // The directory holds its own client reference, so the client's put is needed as well.
      remote_dir_put(dir);
      quarry_client_put(client);
      return 0;
    });
  }
  std::string FileOf(const std::string& name) const { return fx.server->AccountDir("alice") + "/" + name; }

  // Writes one item of `size` bytes made by `fill`, in `chunk`-byte writes, and commits.
  template <class Fill>
  void Write(const char* name, int level, uint64_t size, size_t chunk, Fill fill) {
    remote_archive* a = remote_archive_alloc(fx.proc);
    ASSERT_NE(nullptr, a);
    // The level has to be set before the writing open.
    EXPECT_EQ(0, remote_archive_set_compr_lvl(a, static_cast<uint8_t>(level)));
    EXPECT_EQ(0, archive_set_autocommit(a, 0));
    ar_error e{};
    ASSERT_EQ(0, remote_archive_open(a, dir, name, AR_IO_MODE_WRITE_CREATE, &e));
    ASSERT_EQ(0, remote_archive_set_meta(a, AR_META_TYPE, "file"));
    ASSERT_EQ(0, remote_archive_slice_create(a, 1));
    archive_item* item = nullptr;
    ASSERT_EQ(0, remote_archive_item_add(a, "data", 4, 0, &item));
    archive_stream* s = nullptr;
    ASSERT_EQ(0, remote_archive_item_get_write_stream(item, 0, &s));
    std::string buf(chunk, '\0');
    // Stream writes must run on a coroutine of the archive's process, so this thread moves there
    // for the loop and back before the closing calls.
    ASSERT_EQ(0, pylon_move_to_coroutine(fx.proc));
    for (uint64_t off = 0; off < size; off += chunk) {
      // The last write may be shorter: 8388608 bytes in chunks of 100000 end with 88608.
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, size - off));
      fill(off, buf.data(), n);
      ASSERT_EQ(0, archive_stream_write(s, off, buf.data(), static_cast<uint32_t>(n), 0));
    }
    pylon_move_from_coroutine();
    EXPECT_EQ(0, remote_archive_stream_close(s));
    EXPECT_EQ(0, remote_archive_item_complete(item));
    EXPECT_EQ(0, remote_archive_item_close(item));
    EXPECT_EQ(0, remote_archive_slice_finish(a));
    EXPECT_EQ(0, remote_archive_commit(a));
    EXPECT_EQ(0, remote_archive_close(a, &e));
    remote_archive_free(a);
  }

  remote_archive* OpenRead(const char* name, archive_item** item) {
    remote_archive* a = remote_archive_alloc(fx.proc);
    ar_error e{};
    EXPECT_EQ(0, remote_archive_open(a, dir, name, AR_IO_MODE_READ, &e));
    // EXPECT does not return, so the archive is handed back even when the open or the query
    // failed.
    EXPECT_EQ(1, remote_archive_item_query(a, "data", 4, AR_ITEM_QUERY_ANY, item));
    return a;
  }
};

}  // namespace strata3_test
