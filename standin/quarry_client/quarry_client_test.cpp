/*
 * Drives the storage client through its C interface against a storage server that runs inside the
 * test process, and checks results on both sides: return codes and counters at the client, and
 * files, request counts and accounts at the server. Tests on the shared fixture enter a coroutine
 * first, make requests there and release their client before leaving it. Rules scripted into the
 * server delay, fail or drop chosen requests, which makes timeouts, cancellation, retries and
 * append ordering repeatable. A second group builds certificates and revocation lists on the spot
 * to check who is refused, with which code, and how the renewal callback recovers. The last test
 * covers address parsing without a server.
 */
#include "standin/quarry_client/quarry_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "standin/quarry_client/connection.h"
#include "testpeers/storage_server/storage_fixture.h"

namespace {

using namespace testpeers::storage;
using Clock = std::chrono::steady_clock;
namespace pki = testpeers::pki;

// Measured on the steady clock, so a change of the system time cannot disturb the bounds, and cut
// down to whole milliseconds.
long MsSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The same seed gives the same bytes, so a failure can be repeated. The loop fills whole groups of
// 8 and leaves a remainder at zero: for 2916274 bytes, the total of the edge sizes below, the last
// 2 stay zero.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = g();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

// Sends the string as a single piece and passes the result on unchanged, so callers compare it
// with either a byte count or a negative code.
int Write(quarry_file* f, int64_t off, const std::string& data) {
  quarry_iovec v{data.data(), data.size()};
  return quarry_file_pwrite(f, off, &v, 1);
}

// Starts from -1 so that a failed query cannot pass for a real size. EXPECT is used because ASSERT
// returns without a value and does not compile in a function that returns one.
int64_t SizeOf(quarry_file* f) {
  int64_t s = -1;
  EXPECT_EQ(0, quarry_file_get_size(f, &s));
  return s;
}

// Reads the server's stored file straight from disk, which checks the data without going through
// the client's own read path. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own server and client. The fixture member is built before SetUp and destroyed
// after TearDown, so server and process outlast the client.
class QuarryClient : public ::testing::Test {
 protected:
  StorageFixture fx;
  quarry_client* client = nullptr;
  void SetUp() override {
    // Has to come before the client is made: a client belongs to the process whose coroutine
    // allocates it.
    ASSERT_EQ(0, pylon_move_to_coroutine(fx.proc));
    client = fx.Client();
  }
  void TearDown() override {
    // The client is released while still on the coroutine; leaving comes last because releasing is
    // one of the calls that must run there.
    quarry_client_put(client);
    pylon_move_from_coroutine();
  }
};

TEST_F(QuarryClient, RoundTripsOneHundredMebibytesByteForByte) {
  const std::string data = RandomBytes(100u << 20, 25);
  quarry_file* f = nullptr;
  ASSERT_EQ(0, quarry_file_open(client, &f, "/big/random.bin", QUARRY_O_WRONLY | QUARRY_O_CREAT | QUARRY_O_TRUNC));
  // 4 MiB is the most one read may ask for. 100 MiB is exactly 25 such pieces, so no call may come
  // back short.
  const size_t piece = 4u << 20;
  for (size_t off = 0; off < data.size(); off += piece)
    ASSERT_EQ(static_cast<int>(piece), Write(f, static_cast<int64_t>(off), data.substr(off, piece)));
  ASSERT_EQ(0, quarry_file_sync(f, 0));
  EXPECT_EQ(0, quarry_file_close(f));

  // Opened again for reading, so the size and the bytes are asked of the server through a new
  // handle.
  ASSERT_EQ(0, quarry_file_open(client, &f, "/big/random.bin", QUARRY_O_RDONLY));
  EXPECT_EQ(static_cast<int64_t>(data.size()), SizeOf(f));
  std::string back(data.size(), '\0');
  for (size_t off = 0; off < data.size(); off += piece)
    ASSERT_EQ(static_cast<int>(piece), quarry_file_pread(f, static_cast<int64_t>(off), piece, &back[off]));
  // The offset equals the size, which is a normal end of file with result 0 and not an error. It
  // runs before the comparison, so a stray write into the buffer would show there.
  EXPECT_EQ(0, quarry_file_pread(f, static_cast<int64_t>(data.size()), 10, &back[0]));  // past the end
  EXPECT_EQ(0, quarry_file_close(f));
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 100 MiB.
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(Slurp(fx.server->AccountDir("alice") + "/big/random.bin") == data);
  quarry_stats st{};
  ASSERT_EQ(0, quarry_client_get_stats(client, &st, sizeof st));
  // Lower bounds, because the counters may hold more than the file's own bytes.
  EXPECT_GE(st.bytes_sent, data.size());
  EXPECT_GE(st.bytes_received, data.size());
  EXPECT_EQ(0u, st.failed_requests);
}

TEST_F(QuarryClient, RequestsAroundTheSizeOfOneSendArriveWhole) {
  // The connection gathers TLS records into sends of up to 256 KiB: requests just under, at and
  // over that size, and between records, must each reach the server whole and get their reply.
  const size_t sizes[] = {1,          16u << 10,        (16u << 10) + 1,   (256u << 10) - 100, (256u << 10) - 1,
                          256u << 10, (256u << 10) + 1, (256u << 10) + 17, (512u << 10) + 3,   1u << 20};
  // One buffer covers all the sizes, so each piece has its own stretch of the data and a piece
  // lost, doubled or swapped changes the final file.
  size_t total = 0;
  for (size_t n : sizes) total += n;
  const std::string data = RandomBytes(total, 7);
  quarry_file* f = nullptr;
  ASSERT_EQ(0, quarry_file_open(client, &f, "/edges.bin", QUARRY_O_WRONLY | QUARRY_O_CREAT | QUARRY_O_TRUNC));
  size_t off = 0;
  for (size_t n : sizes) {
    ASSERT_EQ(static_cast<int>(n), Write(f, static_cast<int64_t>(off), data.substr(off, n))) << n;
    // Asking for the size after each write puts a request with a small reply on the wire behind
    // each large one, and ties a wrong length to the size that caused it.
    EXPECT_EQ(static_cast<int64_t>(off + n), SizeOf(f)) << n;
    off += n;
  }
  ASSERT_EQ(0, quarry_file_sync(f, 0));
  EXPECT_EQ(0, quarry_file_close(f));
  EXPECT_TRUE(Slurp(fx.server->AccountDir("alice") + "/edges.bin") == data);
}

TEST_F(QuarryClient, WriteWithoutSyncThenRollbackReturnsToTheDurableSize) {
  quarry_file* f = nullptr;
  ASSERT_EQ(0, quarry_file_open(client, &f, "/r.dat", QUARRY_O_WRONLY | QUARRY_O_CREAT));
  ASSERT_EQ(1000, Write(f, 0, std::string(1000, 'a')));
  ASSERT_EQ(0, quarry_file_sync(f, 0));
  // These 500 bytes are never synced. The size counts them, 1500, but the durable size stays 1000,
  // and that is where the rollback must return.
  ASSERT_EQ(500, Write(f, 1000, std::string(500, 'b')));
  EXPECT_EQ(1500, SizeOf(f));
  quarry_file* late = nullptr;  // holds the generation from before the rollback
  ASSERT_EQ(0, quarry_file_open(client, &late, "/r.dat", QUARRY_O_WRONLY));
  ASSERT_EQ(0, quarry_file_confirm_rollback(f));
  EXPECT_EQ(1000, SizeOf(f));
  // The offset is right for the size after the rollback, so the refusal comes from the handle's
  // old generation and not from the position.
  EXPECT_EQ(-PYLON_ESTALE, Write(late, 1000, "late"));
  EXPECT_EQ(1000, SizeOf(f));
  // The handle that confirmed the rollback may go on appending at 1000. The size is then 1004,
  // which is why offset 10 on the next line is refused.
  EXPECT_EQ(4, Write(f, 1000, "next"));
  EXPECT_EQ(-PYLON_EINVAL, Write(f, 10, "not at the end"));
  EXPECT_EQ(0, quarry_file_close(late));
  EXPECT_EQ(0, quarry_file_close(f));
  EXPECT_EQ(std::string(1000, 'a') + "next", Slurp(fx.server->AccountDir("alice") + "/r.dat"));
}

// Arguments and result of one writing coroutine. The pointers are borrowed from the test's stack
// frame, which must stay until the group's count is back at zero.
struct Piece {
  quarry_file* file;
  int64_t offset;
  const std::string* data;
  int rc = 0;
  pylon_co_waitgroup* group;
};

TEST_F(QuarryClient, ConcurrentAppendsOnSeveralConnectionsLandInOrder) {
  // Pieces written by concurrent coroutines travel on different connections; the first is held
  // back at the server, so the later ones arrive before it and wait for the gap to close.
  const size_t piece = 256 * 1024;
  const std::string data = RandomBytes(8 * piece, 3);
  quarry_file* f = nullptr;
  ASSERT_EQ(0, quarry_file_open(client, &f, "/ordered.dat", QUARRY_O_WRONLY | QUARRY_O_CREAT));
  // As the rules are used in these tests, the values are the delay before the answer, an error
  // code to answer with (0 for none), whether to drop the connection, and how many requests the
  // rule applies to. Here one write waits 200 ms.
  fx.server->Script("pwrite", Rule{std::chrono::milliseconds(200), 0, false, 1});
  pylon_co_waitgroup group{};
  // Sized at once and not grown later: each coroutine keeps a pointer to its element, and growth
  // would move the elements.
  std::vector<Piece> pieces(8);
  // The full count is added before the first coroutine exists, so an early finisher cannot bring
  // it to zero while others are still to be started.
  pylon_co_waitgroup_add(&group, 8);
  for (size_t i = 0; i < 8; ++i) {
    pieces[i] = Piece{f, static_cast<int64_t>(i * piece), &data, 0, &group};
    pylon_co_create(
        nullptr,
        [](void* arg) {
          auto* p = static_cast<Piece*>(arg);
          quarry_iovec v{p->data->data() + p->offset, 256 * 1024};
          p->rc = quarry_file_pwrite(p->file, p->offset, &v, 1);
          pylon_co_waitgroup_add(p->group, -1);
        },
        &pieces[i]);
  }
  // Results may be read only after this wait, since each coroutine stores its rc before it lowers
  // the count.
  ASSERT_EQ(0, pylon_co_waitgroup_wait_timeout(&group, 0));
  for (const Piece& p : pieces) EXPECT_EQ(static_cast<int>(piece), p.rc);
  EXPECT_EQ(0, quarry_file_close(f));
  EXPECT_TRUE(Slurp(fx.server->AccountDir("alice") + "/ordered.dat") == data);
  quarry_stats st{};
  ASSERT_EQ(0, quarry_client_get_stats(client, &st, sizeof st));
  // Confirms that more than one connection was opened, without which the ordering would not have
  // been put to the test. The exact number depends on scheduling.
  EXPECT_GT(st.connects, 1u);
}

TEST_F(QuarryClient, DelayedReadUnderAShortTimeoutReturnsTheDeadlineCode) {
  quarry_file* f = nullptr;
  ASSERT_EQ(0, quarry_file_open(client, &f, "/d.dat", QUARRY_O_RDWR | QUARRY_O_CREAT));
  ASSERT_EQ(3, Write(f, 0, "abc"));
  fx.server->Script("pread", Rule{std::chrono::milliseconds(10000), 0, false, 1});
  // Keeps a reference to the context in force, so it can be put back after the short deadline
  // replaces it.
  pylon_context* outer = pylon_context_get(nullptr);
  pylon_co_ctx_set_timeout_(500, "test");
  char buf[8];
  auto t0 = Clock::now();
  // The answer is held for 10 s and the deadline is 500 ms, so a result near half a second can
  // only come from the deadline.
  EXPECT_EQ(-PYLON_ETIMEDOUT, quarry_file_pread(f, 0, 3, buf));
  long ms = MsSince(t0);
  EXPECT_GE(ms, 490);
  EXPECT_LT(ms, 3000);  // the deadline, not the reply; room for a thread stalled by a loaded machine
  // The short context has expired and would fail the following calls too, so the earlier one is
  // restored first and the extra reference dropped after.
  pylon_co_set_ctx(outer);
  pylon_context_put(outer);
  // The timed-out connection was dropped; the next request goes on a fresh one.
  EXPECT_EQ(3, quarry_file_pread(f, 0, 3, buf));
  quarry_stats st{};
  ASSERT_EQ(0, quarry_client_get_stats(client, &st, sizeof st));
  EXPECT_EQ(1u, st.timeouts);
  EXPECT_EQ(0, quarry_file_close(f));
}

TEST_F(QuarryClient, AReplyToAClientThatLeftHarmsNeitherSide) {
  // The server answers after the client gave up and closed: its write fails quietly (no
  // SIGPIPE ends this process), and the client goes on with a fresh connection.
  quarry_file* f = nullptr;
  ASSERT_EQ(0, quarry_file_open(client, &f, "/gone.dat", QUARRY_O_RDWR | QUARRY_O_CREAT));
  // The answer is due after 1000 ms but the client gives up at 200 ms, so the server is still
  // holding the request when the connection closes.
  fx.server->Script("size", Rule{std::chrono::milliseconds(1000), 0, false, 1});
  pylon_context* outer = pylon_context_get(nullptr);
  pylon_co_ctx_set_timeout_(200, "test");
  int64_t size;
  EXPECT_EQ(-PYLON_ETIMEDOUT, quarry_file_get_size(f, &size));
  pylon_co_set_ctx(outer);
  pylon_context_put(outer);
  // The server counts the request just before it writes the late answer.
  const auto t0 = Clock::now();
  while (fx.server->Stats("size").count == 0 && MsSince(t0) < 20000) EXPECT_EQ(0, pylon_co_sleep(10));
  ASSERT_EQ(1u, fx.server->Stats("size").count);
  // The count rises just before the late write, so this pause gives that write time to hit the
  // closed connection before the client goes on.
  EXPECT_EQ(0, pylon_co_sleep(100));
  EXPECT_EQ(0, quarry_file_get_size(f, &size));
  // The abandoned request counts once and the new one once, so the client did not resend the first
  // by itself.
  EXPECT_EQ(2u, fx.server->Stats("size").count);
  EXPECT_EQ(0, quarry_file_close(f));
}

TEST_F(QuarryClient, CancellingTheContextFromAnotherThreadReturnsAtOnce) {
  quarry_file* f = nullptr;
  ASSERT_EQ(0, quarry_file_open(client, &f, "/c.dat", QUARRY_O_RDWR | QUARRY_O_CREAT));
  fx.server->Script("sync", Rule{std::chrono::milliseconds(5000), 0, false, 1});
  // This reference is the test's own and is kept until the thread is joined, because the thread
  // cancels through the pointer.
  pylon_context* ctx = pylon_context_alloc();
  pylon_context* outer = pylon_context_get(nullptr);
  pylon_co_set_ctx(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pylon_context_cancel(ctx);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(-PYLON_ECANCELED, quarry_file_sync(f, 0));
  EXPECT_LT(MsSince(t0), 2500);  // not the 5 s answer; room for a thread stalled by a loaded machine
  // Joined before the context is released, so the thread cannot touch it afterwards.
  canceller.join();
  // The rule held back one sync and is used up, so this result comes from the context and not from
  // a slow server.
  EXPECT_EQ(-PYLON_ECANCELED, quarry_file_sync(f, 0));  // a cancelled context stays so
  // Closing the file is bounded by the current context as well, so the cancelled one has to be
  // replaced before it.
  pylon_co_set_ctx(outer);
  pylon_context_put(outer);
  pylon_context_put(ctx);
  EXPECT_EQ(0, quarry_file_close(f));
}

TEST_F(QuarryClient, FilesFoldersAndSpace) {
  quarry_file* f = nullptr;
  EXPECT_EQ(-PYLON_ENOENT, quarry_file_open(client, &f, "/missing", QUARRY_O_RDONLY));
  // The folders were not made beforehand, so creating a file must create its parents. b.txt is
  // created before a.txt so that the listing's order cannot be the order of creation.
  for (const char* name : {"/dir/b.txt", "/dir/a.txt", "/dir/sub/c.txt"}) {
    ASSERT_EQ(0, quarry_file_open(client, &f, name, QUARRY_O_WRONLY | QUARRY_O_CREAT));
    ASSERT_EQ(5, Write(f, 0, "hello"));
    ASSERT_EQ(0, quarry_file_close(f));
  }
  quarry_dirlist_iter* it = nullptr;
  ASSERT_EQ(1, quarry_dirlist_start(client, "/dir", 1, &it));
  std::vector<std::string> names;
  std::vector<int> kinds;
  int rc = 1;
  // A start that returns 1 already stands on the first entry, so the body reads before it
  // advances. A negative code ends the loop as well as 0 does, hence the check of rc after it.
  for (; rc == 1; rc = quarry_dirlist_next(it)) {
    names.push_back(it->name);
    kinds.push_back(it->attr.kind);
  }
  EXPECT_EQ(0, rc);
  quarry_dirlist_release(it);
  // The subfolder appears as one entry of kind 1, and the file inside it does not appear at this
  // level.
  EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt", "sub"}), names);
  EXPECT_EQ((std::vector<int>{0, 0, 1}), kinds);
  ASSERT_EQ(1, quarry_dirlist_start(client, "/dir/sub/", 1, &it));
  EXPECT_STREQ("c.txt", it->name);
  quarry_dirlist_release(it);

  quarry_attr a{};
  ASSERT_EQ(0, quarry_file_get_info_path(client, "/dir/a.txt", &a));
  EXPECT_EQ(5u, a.size);
  EXPECT_EQ(1, a.flags & 1);
  // The bound is 1600000000 seconds written in nanoseconds. A present-day time given in
  // microseconds would be about a thousand times too small and fail.
  EXPECT_GT(a.mtime_ns, 1600000000ull * 1000000000ull);
  ASSERT_EQ(0, quarry_file_rename(client, "/dir/a.txt", "/moved/a.txt"));
  EXPECT_EQ(-PYLON_ENOENT, quarry_file_get_info_path(client, "/dir/a.txt", &a));
  EXPECT_EQ(0, quarry_file_delete(client, "/moved/a.txt"));
  EXPECT_EQ(-PYLON_ENOENT, quarry_file_delete(client, "/moved/a.txt"));
  // A folder is refused by the call that deletes files, with a code different from that of a
  // missing path.
  EXPECT_EQ(-PYLON_EACCES, quarry_file_delete(client, "/dir/sub"));

  ASSERT_EQ(0, quarry_file_open(client, &f, "/dir/sub/c.txt", QUARRY_O_RDONLY));
  // Offset 5 is the end of the file and would suit an append, so it is the read-only open that
  // causes the refusal.
  EXPECT_EQ(-PYLON_EACCES, Write(f, 5, "x"));
  EXPECT_EQ(0, quarry_file_close(f));

  // Leaves 1000 - 990 = 10 bytes free: a write of 11 must fail whole and one of 10 must still fit
  // at offset 0, so the failed one stored nothing.
  fx.server->SetSpace(std::make_pair(uint64_t{1000}, uint64_t{990}));
  quarry_space_usage u{};
  ASSERT_EQ(0, quarry_get_space_usage(client, &u));
  EXPECT_EQ(1000u, u.capacity);
  EXPECT_EQ(990u, u.used);
  ASSERT_EQ(0, quarry_file_open(client, &f, "/full.dat", QUARRY_O_WRONLY | QUARRY_O_CREAT));
  EXPECT_EQ(-PYLON_ENOSPC, Write(f, 0, std::string(11, 'x')));
  EXPECT_EQ(10, Write(f, 0, std::string(10, 'x')));
  EXPECT_EQ(0, quarry_file_close(f));
}

TEST_F(QuarryClient, EmptyAndLongListings) {
  quarry_file* f = nullptr;
  ASSERT_EQ(0, quarry_file_open(client, &f, "/many/x", QUARRY_O_WRONLY | QUARRY_O_CREAT));
  ASSERT_EQ(0, quarry_file_close(f));
  // Removes the file but leaves its folder, which lists as empty with 0; a folder that never
  // existed gives -PYLON_ENOENT at the end of the test.
  ASSERT_EQ(0, quarry_file_delete(client, "/many/x"));
  quarry_dirlist_iter* it = nullptr;
  EXPECT_EQ(0, quarry_dirlist_start(client, "/many", 1, &it));  // empty, cursor still given
  quarry_dirlist_release(it);
  for (int i = 0; i < 600; ++i) {  // more than one page
    char name[32];
    // The zero padding makes name order equal number order, f0009 before f0010.
    snprintf(name, sizeof name, "/many/f%04d", i);
    ASSERT_EQ(0, quarry_file_open(client, &f, name, QUARRY_O_WRONLY | QUARRY_O_CREAT));
    ASSERT_EQ(0, quarry_file_close(f));
  }
  int n = 0;
  int rc = quarry_dirlist_start(client, "/many", 1, &it);
  std::string last;
  for (; rc == 1; rc = quarry_dirlist_next(it)) {
    // Strictly rising names rule out a repeated or misplaced entry where one page ends and the
    // next begins. The empty start value sorts before any name.
    EXPECT_LT(last, it->name);
    last = it->name;
    ++n;
  }
  EXPECT_EQ(0, rc);
  quarry_dirlist_release(it);
  EXPECT_EQ(600, n);
  EXPECT_EQ(-PYLON_ENOENT, quarry_dirlist_start(client, "/nothing", 1, &it));
}

TEST_F(QuarryClient, LocksAndHoles) {
  quarry_file *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, quarry_file_open(client, &a, "/l.dat", QUARRY_O_WRONLY | QUARRY_O_CREAT));
  ASSERT_EQ(0, quarry_file_open(client, &b, "/l.dat", QUARRY_O_RDONLY));
  EXPECT_EQ(0, quarry_file_change_lock_level(a, 2));
  EXPECT_EQ(-PYLON_ELOCKED, quarry_file_change_lock_level(b, 1));
  // Going down from exclusive to shared lets the second handle in, and its shared lock then blocks
  // the way back up until that handle is closed.
  EXPECT_EQ(0, quarry_file_change_lock_level(a, 1));
  EXPECT_EQ(0, quarry_file_change_lock_level(b, 1));
  EXPECT_EQ(-PYLON_ELOCKED, quarry_file_change_lock_level(a, 2));
  EXPECT_EQ(0, quarry_file_close(b));
  EXPECT_EQ(0, quarry_file_change_lock_level(a, 2));  // a closed handle holds no lock
  ASSERT_EQ(8192, Write(a, 0, std::string(8192, 'z')));
  quarry_hole h{0, 4096};
  EXPECT_EQ(-PYLON_EINVAL, quarry_file_punch_holes(a, 1, &h));  // not durable yet
  ASSERT_EQ(0, quarry_file_sync(a, 0));
  EXPECT_EQ(0, quarry_file_punch_holes(a, 1, &h));
  // Punching a hole frees a range without shortening the file: the first 4096 bytes read as zeros
  // and the rest keeps its place.
  EXPECT_EQ(8192, SizeOf(a));
  std::string back = Slurp(fx.server->AccountDir("alice") + "/l.dat");
  EXPECT_EQ(std::string(4096, '\0') + std::string(4096, 'z'), back);
  EXPECT_EQ(0, quarry_file_close(a));
}

TEST_F(QuarryClient, PathsThatLeaveTheAccountAreRefused) {
  quarry_file* f = nullptr;
  // The last component or a climb, a dot, a doubled slash and a missing leading slash are each
  // tried, and the open and the local path check must agree on them.
  for (const char* p : {"relative", "/a/../../etc", "/..", "/./x", "/a//b", ""}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(-PYLON_EINVAL, quarry_file_open(client, &f, p, QUARRY_O_WRONLY | QUARRY_O_CREAT));
    EXPECT_EQ(0, quarry_dir_path_is_valid(client, p));
  }
  EXPECT_EQ(1, quarry_dir_path_is_valid(client, "/"));
  EXPECT_EQ(1, quarry_dir_path_is_valid(client, "/a/b/"));
  // The root passes as a folder in the check above but cannot be opened as a file.
  EXPECT_EQ(-PYLON_EINVAL, quarry_file_open(client, &f, "/", QUARRY_O_RDONLY));
}

TEST_F(QuarryClient, ScriptedFailuresDropsAndStatistics) {
  quarry_file* f = nullptr;
  // The rule covers one request, so the same open succeeds on the next line. An answer with an
  // error code reaches the caller and is not retried.
  fx.server->Script("open", Rule{std::chrono::milliseconds(0), PYLON_EBUSY, false, 1});
  EXPECT_EQ(-PYLON_EBUSY, quarry_file_open(client, &f, "/s.dat", QUARRY_O_WRONLY | QUARRY_O_CREAT));
  ASSERT_EQ(0, quarry_file_open(client, &f, "/s.dat", QUARRY_O_WRONLY | QUARRY_O_CREAT));
  // A pooled connection that fails before any reply is taken for one the server closed, and
  // the request goes once more on a fresh connection; a write is never sent twice.
  fx.server->Script("size", Rule{std::chrono::milliseconds(0), 0, true, 1});
  int64_t size;
  EXPECT_EQ(0, quarry_file_get_size(f, &size));
  // Two drops use up both the pooled connection and the one resend, so the failure now reaches the
  // caller.
  fx.server->Script("size", Rule{std::chrono::milliseconds(0), 0, true, 2});
  EXPECT_EQ(-PYLON_ECONNRESET, quarry_file_get_size(f, &size));
  fx.server->Script("pwrite", Rule{std::chrono::milliseconds(0), 0, true, 1});
  EXPECT_EQ(-PYLON_ECONNRESET, Write(f, 0, "once"));
  // The dropped write left nothing at the server. Resending it could have appended the data twice
  // if the first copy had been stored.
  EXPECT_EQ(0, SizeOf(f));
  quarry_stats st{};
  ASSERT_EQ(0, quarry_client_get_stats(client, &st, sizeof st));
  // One resend for each of the two size calls that met a drop, and none for the write.
  EXPECT_EQ(2u, st.retries);
  EXPECT_EQ(0, quarry_client_operation_begin(client, 2));
  EXPECT_EQ(0, quarry_client_operation_succeeded(client));
  EXPECT_EQ(0, quarry_sysinfo(client, "{\"os\":\"linux\"}"));
  EXPECT_EQ(0, quarry_file_close(f));
  EXPECT_EQ(std::vector<uint32_t>{2}, fx.server->OperationsBegun());
  EXPECT_EQ(1u, fx.server->OperationsSucceeded());
  EXPECT_EQ("{\"os\":\"linux\"}", fx.server->LastSysInfo());
  OpStats open = fx.server->Stats("open");
  // The refused open counts as a request too, so there are two opens, one of them an error.
  EXPECT_EQ(2u, open.count);
  EXPECT_EQ(1u, open.errors);
  EXPECT_EQ(std::vector<std::string>{"alice"}, fx.server->Accounts());
  uint8_t info[64];
  // The result is cut to the buffer's capacity, and a capacity of 0 gives 0 rather than an error.
  EXPECT_EQ(64, quarry_client_get_tcp_info(client, 0, info, sizeof info));
  EXPECT_EQ(0, quarry_client_get_tcp_info(client, 0, info, 0));
}

// Sends one command line and returns the whole reply, using a new connection each time.
std::string Ask(const std::string& socket_path, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  memcpy(u.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) return "connect failed";
  EXPECT_EQ(static_cast<ssize_t>(line.size()), write(fd, line.data(), line.size()));
  std::string out;
  char buf[4096];
  // A reply can arrive in several reads, so it is gathered until it ends in "ok" and a newline or
  // holds "error". The length test guards the subtraction: with 2 bytes, size minus 3 wraps round
  // to npos, the very value rfind returns for no match, and the loop would stop early.
  while (out.size() < 3 || (out.rfind("ok\n") != out.size() - 3 && out.find("error") == std::string::npos)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TEST_F(QuarryClient, ControlSocketScriptsTheServer) {
  const std::string sock = fx.server->ControlSocket();
  struct stat st;
  ASSERT_EQ(0, stat(sock.c_str(), &st));
  // Read and write for the owner alone, since anyone who can connect may change how the server
  // behaves.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ("ok\n", Ask(sock, "fail open 37 1\n"));
  EXPECT_EQ("ok\n", Ask(sock, "features 0\n"));
  EXPECT_EQ("ok\n", Ask(sock, "latency 0\n"));
  EXPECT_EQ("ok\n", Ask(sock, "space 100 50\n"));
  EXPECT_EQ("ok\n", Ask(sock, "delay stat 10\n"));
  EXPECT_EQ("ok\n", Ask(sock, "drop list 1\n"));
  EXPECT_EQ("ok\n", Ask(sock, "reset\n"));
  // The reset above cleared the earlier rules, so the failure is scripted again for the open that
  // follows.
  EXPECT_EQ("ok\n", Ask(sock, "fail open 37 1\n"));
  // In turn: an unknown operation, an error code of 0, a delay that is not a number, an unknown
  // command and a missing argument. The reply must begin with "error".
  for (const char* bad : {"fail nothing 3\n", "fail open 0\n", "delay open x\n", "bogus\n", "space 1\n"})
    EXPECT_EQ(0u, Ask(sock, bad).find("error")) << bad;
  quarry_file* f = nullptr;
  EXPECT_EQ(-PYLON_EACCES, quarry_file_open(client, &f, "/x", QUARRY_O_WRONLY | QUARRY_O_CREAT));
  EXPECT_EQ(0u, quarry_client_get_features(client));  // the greeting came after "features 0"
  std::string stats = Ask(sock, "stats\n");
  EXPECT_NE(std::string::npos, stats.find("open count=1 errors=1")) << stats;
  EXPECT_NE(std::string::npos, stats.find("hello count=")) << stats;
}

// A renewal callback that records its reasons and loads the good certificate.
struct Renewal {
  StorageFixture* fx;
  std::vector<int> reasons;
  bool released = false;
  // Turned off to make the callback fail without loading anything.
  bool load = true;
};

// Records the reason before anything can fail, then loads the new certificate into the client that
// is calling it. A negative result means no renewal, and the request that asked for it ends with
// that code.
int Renew(quarry_client* c, void* storage, int reason) {
  auto* r = static_cast<Renewal*>(storage);
  r->reasons.push_back(reason);
  if (!r->load) return -PYLON_EAUTH;
  std::string der = Der(r->fx->clientCert), key = KeyDer(r->fx->clientCert.key);
  return quarry_client_load_auth_from_der_blobs(c, der.data(), der.size(), key.data(), key.size(), 0);
}

// Only marks the record, which lives on the test's stack and is not freed here.
void Release(void* storage) { static_cast<Renewal*>(storage)->released = true; }

// The fixture's client certificate, re-signed by the CA with a validity that ended an hour ago.
pki::Cert ExpiredCopy(const StorageFixture& fx) {
  // Works on a copy, so the fixture's own certificate stays valid for the renewal that follows.
  X509* x = X509_dup(fx.clientCert.x509.get());
  X509_gmtime_adj(X509_getm_notBefore(x), -7200);
  X509_gmtime_adj(X509_getm_notAfter(x), -3600);
  // The validity dates are part of the signed content, so the copy needs a new signature;
  // otherwise it would be refused for a bad signature and not for its age.
  EXPECT_GT(X509_sign(x, fx.ca.key.get(), EVP_sha256()), 0);
  return pki::Cert{fx.clientCert.key, "", std::shared_ptr<X509>(x, pki::X509Free{})};
}

// A CRL of `ca` that revokes `revoked`.
std::string CrlRevoking(const pki::Cert& ca, const pki::Cert& revoked) {
  // The version field counts from zero, so 1 stands for a version 2 list.
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.x509.get()));
  // Dated a minute back so the list is already in force when it is checked, and valid until a day
  // from now.
  ASN1_TIME* now = ASN1_TIME_adj(nullptr, time(nullptr), 0, -60);
  ASN1_TIME* next = ASN1_TIME_adj(nullptr, time(nullptr), 1, 0);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  X509_REVOKED* r = X509_REVOKED_new();
  // A list names a certificate by its serial number under the issuer, so the subject plays no part
  // in the match.
  X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(revoked.x509.get()));
  X509_REVOKED_set_revocationDate(r, now);
  // Hands the entry over to the list, which frees it. The set1 calls above copy their times, so
  // those two are freed separately below.
  X509_CRL_add0_revoked(crl, r);
  EXPECT_GT(X509_CRL_sign(crl, ca.key.get(), EVP_sha256()), 0);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(b, crl);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_CRL_free(crl);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  return pem;
}

TEST(QuarryRevocation, ARevokedCertificateIsRefusedAsRevoked) {
  pki::Cert ca = pki::MakeCA("Storage Test CA");
  pki::Cert server_cert = pki::MakeLeaf(ca, "localhost", {"localhost"}, {"127.0.0.1"});
  pki::Cert good = pki::MakeLeaf(ca, "alice", {}, {});
  // Same CA and same subject as the good one, so the revocation list is all that can tell the two
  // apart.
  pki::Cert revoked = pki::MakeLeaf(ca, "alice", {}, {});
  StorageServer server(Options{.caPem = ca.pem,
                               .certPem = server_cert.pem,
                               .keyPem = server_cert.key.PrivatePkcs8Pem(),
                               .crlPem = CrlRevoking(ca, revoked)});
  pylon_process* proc = pylon_process_alloc("revocation");
  ASSERT_EQ(0, pylon_move_to_coroutine(proc));
  for (const auto& [cert, code] : {std::pair{&revoked, -PYLON_ECERT_REVOKED}, std::pair{&good, 0}}) {
    quarry_client* c = quarry_client_alloc();
    std::string address = "127.0.0.1:" + std::to_string(server.Port());
    std::string der = Der(*cert), key = KeyDer(cert->key);
    ASSERT_EQ(0, quarry_client_set_host(c, address.c_str()));
    ASSERT_EQ(0, quarry_client_add_trusted_certs_from_buffer(c, 1, ca.pem.data(), ca.pem.size()));
    ASSERT_EQ(0, quarry_client_load_auth_from_der_blobs(c, der.data(), der.size(), key.data(), key.size(), 0));
    quarry_attr a;
    EXPECT_EQ(code, quarry_file_get_info_path(c, "/", &a));
    quarry_client_put(c);
  }
  // The coroutine is left before its process is freed.
  pylon_move_from_coroutine();
  pylon_process_free(proc);
}

TEST_F(QuarryClient, ACertificateFromAnotherCaOrExpiredIsRefusedWithItsReason) {
  pki::Cert other_ca = pki::MakeCA("Other CA");
  struct Case {
    const char* what;
    pki::Cert cert;
    // What the request returns when no renewal is set; its positive form is the reason the
    // callback must receive.
    int code;
  } cases[] = {
      {"another CA", pki::MakeLeaf(other_ca, "alice", {}, {}), -PYLON_ECERT_UNKNOWN_CA},
      {"expired", ExpiredCopy(fx), -PYLON_ECERT_EXPIRED},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    quarry_client* c = fx.Client(&k.cert);
    quarry_attr a;
    EXPECT_EQ(k.code, quarry_file_get_info_path(c, "/", &a));
    // Declared before the client is released and still alive after it, because the client holds
    // this address and passes it to Release on the way out.
    Renewal r{&fx};
    ASSERT_EQ(0, quarry_client_set_renew_auth_fn(c, Renew, Release, &r, 0));
    EXPECT_EQ(0, quarry_file_get_info_path(c, "/", &a));
    // The renewal callback gets the reason, and a renewed certificate gets through.
    EXPECT_EQ(std::vector<int>{-k.code}, r.reasons);
    EXPECT_FALSE(r.released);
    quarry_client_put(c);
    EXPECT_TRUE(r.released);
  }
}

TEST_F(QuarryClient, NoCertificateAsksTheRenewalFirst) {
  quarry_client* c = quarry_client_alloc();
  std::string address = "127.0.0.1:" + std::to_string(fx.server->Port());
  ASSERT_EQ(0, quarry_client_set_host(c, address.c_str()));
  ASSERT_EQ(0, quarry_client_add_trusted_certs_from_buffer(c, 1, fx.ca.pem.data(), fx.ca.pem.size()));
  quarry_attr a;
  EXPECT_EQ(-PYLON_ECERT, quarry_file_get_info_path(c, "/", &a));
  Renewal r{&fx};
  // The first attempt makes the callback fail, and its own code must come back as the result of
  // the request.
  r.load = false;
  ASSERT_EQ(0, quarry_client_set_renew_auth_fn(c, Renew, Release, &r, 0));
  EXPECT_EQ(-PYLON_EAUTH, quarry_file_get_info_path(c, "/", &a));
  r.load = true;
  EXPECT_EQ(0, quarry_file_get_info_path(c, "/", &a));
  EXPECT_EQ(1, a.kind);
  // A failed renewal leaves the client without a certificate, so the next request asks again for
  // the same reason.
  EXPECT_EQ((std::vector<int>{QUARRY_RENEW_NO_CERT, QUARRY_RENEW_NO_CERT}), r.reasons);
  quarry_client_put(c);
}

TEST_F(QuarryClient, TheServerCertificateIsAlwaysVerified) {
  quarry_attr a;
  // Signed by the CA the client trusts, so the host name is the one thing that can fail.
  pki::Cert other_name = pki::MakeLeaf(fx.ca, "other", {"other.example"}, {});
  StorageServer misnamed(
      Options{.caPem = fx.ca.pem, .certPem = other_name.pem, .keyPem = other_name.key.PrivatePkcs8Pem()});
  // Verification switched "off" by the caller still checks chain and name.
  struct Case {
    const char* what;
    // Builds a client with a single fault in the server's identity and the rest in order, so the
    // refusal cannot have another cause.
    std::function<quarry_client*()> make;
  } cases[] = {
      {"name that the certificate does not hold",
       [&] {
         quarry_client* c = fx.Client();
         std::string address = "127.0.0.1:" + std::to_string(misnamed.Port());
         EXPECT_EQ(0, quarry_client_set_host(c, address.c_str()));
         return c;
       }},
      {"CA that is not trusted",
       [&] {
         quarry_client* c = quarry_client_alloc();
         std::string address = "127.0.0.1:" + std::to_string(fx.server->Port());
         pki::Cert other = pki::MakeCA("Other CA");
         std::string der = Der(fx.clientCert), key = KeyDer(fx.clientCert.key);
         EXPECT_EQ(0, quarry_client_set_host(c, address.c_str()));
         EXPECT_EQ(0, quarry_client_add_trusted_certs_from_buffer(c, 1, other.pem.data(), other.pem.size()));
         EXPECT_EQ(0, quarry_client_load_auth_from_der_blobs(c, der.data(), der.size(), key.data(), key.size(), 0));
         return c;
       }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    quarry_client* c = k.make();
    // The setter accepts the 0 and reports success, yet the request must still fail on the
    // server's certificate.
    ASSERT_EQ(0, quarry_client_set_server_cert_verify_host(c, 0));
    EXPECT_EQ(-PYLON_ESERVER_CERT, quarry_file_get_info_path(c, "/", &a));
    quarry_client_put(c);
  }
}

TEST_F(QuarryClient, SubjectsThatCannotBeFolderNamesAreRefused) {
  // The CA is trusted and the certificate is valid, so the refusal comes from the subject, which
  // would otherwise be used as a folder name and point to the parent folder.
  pki::Cert evil = pki::MakeLeaf(fx.ca, "..", {}, {});
  quarry_client* c = fx.Client(&evil);
  quarry_attr a;
  EXPECT_EQ(-PYLON_EACCES, quarry_file_get_info_path(c, "/", &a));
  quarry_client_put(c);
  // The fixture's own client has sent nothing yet, so any account here would have come from the
  // refused certificate.
  EXPECT_TRUE(fx.server->Accounts().empty());
  // Names are checked directly as well. The one with a zero byte is built with an explicit length,
  // since a plain literal would stop at "a" and be accepted.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"alice", true},
                                                                          {"1234#bob::sub", true},
                                                                          {"Web access client", true},
                                                                          {"", false},
                                                                          {".", false},
                                                                          {"..", false},
                                                                          {"a/b", false},
                                                                          {"a\\b", false},
                                                                          {std::string("a\0b", 3), false},
                                                                          {"tab\there", false},
                                                                          {std::string(256, 'x'), false}})
    EXPECT_EQ(ok, ValidAccountName(name)) << name;
}

// Without a port the given default is used. "::1" holds several colons and is taken whole as a
// host, so an IPv6 address needs brackets to carry a port. Ports run from 1 to 65535 and must be
// digits to the end, which rules out 0, 65536 and "12a".
TEST(QuarryAddress, Parsing) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"storage.example", true, "storage.example", 44445},
      {"storage.example:1234", true, "storage.example", 1234},
      {"[::1]:99", true, "::1", 99},
      {"::1", true, "::1", 44445},
      {"h:0", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:12a", false, "", 0},
      {":80", false, "", 0},
      {"", false, "", 0},
      {"[::1]x", false, "", 0},
  };
  for (const auto& c : cases) {
    quarry_impl::Endpoint ep;
    EXPECT_EQ(c.ok, quarry_impl::ParseAddress(c.in, 44445, ep)) << c.in;
    // The endpoint is looked at only after a successful parse, so its content after a failure is
    // left open.
    if (c.ok) {
      EXPECT_EQ(c.host, ep.host) << c.in;
      EXPECT_EQ(c.port, ep.port) << c.in;
    }
  }
}

}  // namespace
