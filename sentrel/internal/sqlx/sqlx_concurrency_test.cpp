/*
 * Runs the sqlx layer against a real SQLite file, so that its rules for values and for sharing
 * hold with the engine itself. The first tests write bound values and read them back through
 * declared columns, including values that must be refused. The threaded ones put many callers on a
 * pool of one or two connections, or two handles on one file, and check totals that come out right
 * only if nobody was lost, doubled or let in early. Tests that can stall wait on futures with a
 * time bound, so that a lost wake-up ends as a failure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "sentrel/internal/sqlx/sqlx.h"
#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::sqlx {
namespace {

class SqlxTest : public ::testing::Test {
 protected:
  // Each call makes a separate handle with its own pool on the same file. Two calls in one test
  // therefore meet at SQLite's file lock, not at a shared pool.
  std::shared_ptr<DB> Open() {
    auto db = DB::Open(path_);
    EXPECT_TRUE(db.ok()) << db.error().Text();
    return *db;
  }
  // Must stay declared before path_: members are initialised in declaration order, and path_ takes
  // its name from this directory.
  testkit::TempDir dir_{"sentrel-sqlx"};
  const std::string path_ = dir_.File("t.db");
};

TEST_F(SqlxTest, TimeColumnsFollowTheStoredConvention) {
  auto db = Open();
  ASSERT_FALSE(db->Exec("CREATE TABLE t (k INTEGER, at DATETIME, d date, flag BOOLEAN, plain TEXT)").error());
  // 1714557600 is 10:00 UTC on 1 May 2024; the offset of 7200 seconds makes it 12:00 at +02:00,
  // which is the form both stored and read back.
  const Time bound{1714557600, 0, 7200};
  struct Case {
    Arg at;
    const char* rfc;
  };
  // Text without a zone reads as UTC, and a fraction loses its trailing zeros. Integers are taken
  // as seconds or as milliseconds by their size: 1700000000 and 1700000000123 give the same
  // second. Text that is no time reads as the zero time, without an error from Scan.
  const Case cases[] = {
      {Arg(bound), "2024-05-01T12:00:00+02:00"},
      {Arg("2024-05-01 10:00:00"), "2024-05-01T10:00:00Z"},
      {Arg("2024-05-01T10:00:00.500Z"), "2024-05-01T10:00:00.5Z"},
      {Arg(1700000000), "2023-11-14T22:13:20Z"},
      {Arg(1700000000123LL), "2023-11-14T22:13:20.123Z"},
      {Arg("not a time"), "0001-01-01T00:00:00Z"},
  };
  auto ins = db->Prepare("INSERT INTO t (k, at, d, flag, plain) VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins.ok());
  int k = 0;
  // The same value goes into the DATETIME and the lower-case date column, so the declared type
  // must be matched whatever its case. The 7 shows that a boolean is true for more than just 1.
  for (const auto& c : cases) ASSERT_FALSE((*ins)->Exec({k++, c.at, c.at, 7, c.at}).error());
  // The text form of a bound time is the one the column holds.
  std::string stored;
  {
    // A CAST is an expression and has no declared type, so the stored text comes back as it is
    // instead of being rewritten as RFC 3339.
    auto rows = db->Query("SELECT CAST(at AS TEXT) FROM t WHERE k = 0");
    ASSERT_TRUE(rows->Next());
    ASSERT_FALSE(rows->Scan(stored));
  }
  EXPECT_EQ(stored, "2024-05-01 12:00:00+02:00");

  // The column at is selected twice to read one value both as a string and as a Time. Ordering by
  // k keeps the rows in step with cases.
  auto rows = db->Query("SELECT at, d, flag, at FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  for (const auto& c : cases) {
    ASSERT_TRUE(rows->Next());
    std::string at, d;
    bool flag = false;
    Time t;
    ASSERT_FALSE(rows->Scan(at, d, flag, t));
    EXPECT_EQ(at, c.rfc);
    EXPECT_EQ(d, c.rfc);
    EXPECT_TRUE(flag);
    EXPECT_EQ(clock::FormatRFC3339(t), c.rfc);
  }
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Error());
}

TEST_F(SqlxTest, UnsignedValuesOfTwoToTheSixtyThreeAndMoreAreRefused) {
  auto db = Open();
  ASSERT_FALSE(db->Exec("CREATE TABLE c (n BIGINT)").error());
  auto ins = db->Prepare("INSERT INTO c (n) VALUES (?)");
  ASSERT_TRUE(ins.ok());
  // 2^63 - 1 is the largest value SQLite's signed 64-bit integer holds, so it is accepted and one
  // more is refused.
  ASSERT_FALSE((*ins)->Exec({std::uint64_t{9223372036854775807ULL}}).error());
  auto bad = (*ins)->Exec({std::uint64_t{9223372036854775808ULL}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("high bit"), std::string::npos);
  std::int64_t n = 0;
  auto count = db->Prepare("SELECT COUNT(*) FROM c");
  ASSERT_FALSE((*count)->QueryRow({}, n));
  // One row means the refused value was not stored in some other form, such as wrapped to a
  // negative number.
  EXPECT_EQ(n, 1);
  // The statement still works after the refusal.
  ASSERT_FALSE((*ins)->Exec({std::uint64_t{5}}).error());
  std::uint64_t back = 0;
  auto rows = db->Query("SELECT n FROM c ORDER BY n DESC");
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(back));
  EXPECT_EQ(back, 9223372036854775807ULL);
}

TEST_F(SqlxTest, ReadingRefusesNullAndNegativeUnsigned) {
  auto db = Open();
  ASSERT_FALSE(
      db->Exec("CREATE TABLE v (a TEXT, b INT); INSERT INTO v VALUES (NULL, -1); INSERT INTO v VALUES ('12', 3)")
          .error());
  auto rows = db->Query("SELECT a, b FROM v ORDER BY b");
  ASSERT_TRUE(rows->Next());
  std::string a;
  std::uint64_t b = 0;
  // Column is called directly because Scan stops at its first error: the NULL in a would keep the
  // -1 in b from being tried. Neither refusal ends the rows, as the next step still succeeds.
  EXPECT_TRUE(rows->Column(0, a));
  EXPECT_TRUE(rows->Column(1, b));
  ASSERT_TRUE(rows->Next());
  std::int64_t asInt = 0;
  ASSERT_FALSE(rows->Scan(asInt, b));  // TEXT '12' reads into an integer
  EXPECT_EQ(asInt, 12);
  EXPECT_EQ(b, 3u);
}

TEST_F(SqlxTest, ClosedStatementsAnswerClosedInsteadOfStepping) {
  auto db = Open();
  ASSERT_FALSE(db->Exec("CREATE TABLE x (a INT)").error());
  auto ins = db->Prepare("INSERT INTO x VALUES (?)");
  auto sel = db->Prepare("SELECT a FROM x");
  ASSERT_TRUE(ins.ok() && sel.ok());
  ASSERT_FALSE((*ins)->Exec({1}).error());
  ASSERT_FALSE((*ins)->Close());
  ASSERT_FALSE((*sel)->Close());
  ASSERT_FALSE((*ins)->Close());  // twice is fine
  EXPECT_TRUE((*ins)->Exec({2}).error().Is(ErrStmtClosed()));
  // Query and QueryRow must give the same answer as Exec; QueryRow passes on the error it gets
  // from Query, so it does not turn into ErrNoRows().
  EXPECT_TRUE((*sel)->Query().error().Is(ErrStmtClosed()));
  std::int64_t a = 0;
  EXPECT_TRUE((*sel)->QueryRow({}, a).Is(ErrStmtClosed()));
}

TEST_F(SqlxTest, CloseWaitsForRowsInUseAndConcurrentUseIsSafe) {
  auto db = Open();
  db->SetMaxOpenConns(1);
  ASSERT_FALSE(db->Exec("CREATE TABLE x (a INT)").error());
  auto ins = db->Prepare("INSERT INTO x VALUES (?)");
  auto sel = db->Prepare("SELECT COUNT(*) FROM x");
  std::atomic<int> okWrites{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Once the main thread has closed ins, the remaining calls fail and are not counted. An
        // insert is thus either stored and counted or refused, with at most 4 * 50 = 200 stored.
        if ((*ins)->Exec({i}).ok()) ++okWrites;
        std::int64_t n;
        (void)(*sel)->QueryRow({}, n);
      }
    });
  }
  // Aims the close at the middle of the run. The final check does not depend on it: the counts
  // agree wherever the close falls.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE((*ins)->Close());
  for (auto& t : ts) t.join();
  std::int64_t n = 0;
  ASSERT_FALSE(db->Prepare("SELECT COUNT(*) FROM x").value()->QueryRow({}, n));
  EXPECT_EQ(n, okWrites.load());
}

// Waits for f up to the bound; on a stall the database is closed, which lets every waiter go.
template <class T>
bool ReadyWithin(std::future<T>& f, DB& db, std::chrono::seconds bound = std::chrono::seconds(20)) {
  // A future from std::async blocks in its destructor until its task ends. Without the close
  // below, a failed assertion would leave the test hanging on the stalled waiter instead of
  // reporting it.
  if (f.wait_for(bound) == std::future_status::ready) return true;
  (void)db.Close();
  return false;
}

TEST_F(SqlxTest, ManyWaitersForOneConnectionEachGetItInTurn) {
  auto db = Open();
  db->SetMaxOpenConns(1);
  constexpr int kThreads = 16, kRounds = 40;
  int held = 0, maxHeld = 0, total = 0;  // guarded by the lease alone
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(std::async(std::launch::async, [&] {
      int got = 0;
      for (int i = 0; i < kRounds; ++i) {
        auto l = db->Acquire();
        if (!l.ok()) break;
        // These are plain ints on purpose: two holders at once would push held to 2, and maxHeld
        // keeps that peak for the check at the end.
        maxHeld = std::max(maxHeld, ++held);
        ++total;
        // Gives way while still holding the lease, in 5 of the 40 rounds, so that other threads
        // get to queue for it.
        if (i % 8 == 0) std::this_thread::yield();
        --held;
        ++got;
      }
      return got;
    }));
  }
  for (auto& f : done) {
    ASSERT_TRUE(ReadyWithin(f, *db)) << "a waiter was never given the connection";
    // A task that left its loop early because Acquire failed returns fewer than 40 rounds and is
    // caught here.
    EXPECT_EQ(f.get(), kRounds);
  }
  EXPECT_EQ(total, kThreads * kRounds);
  EXPECT_EQ(maxHeld, 1);
}

TEST_F(SqlxTest, AConnectionBackGoesToAWaiterThatCanUseIt) {
  auto db = Open();
  auto first = db->Acquire();
  auto second = db->Acquire();  // a second connection, opened as no limit is set
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_NE(first->get(), second->get());
  // The limit is lowered only after both connections are out, since the second could not have been
  // opened under a limit of 1.
  db->SetMaxOpenConns(2);  // no third: the callers below wait for one of these two
  Conn* wantedConn = first->get();
  // Callers that want the first connection in particular, and callers that take any.
  constexpr int kEach = 6;
  // Declared after the leases, so on an early return the futures are destroyed first, while first
  // is still held; the close in ReadyWithin is what frees callers waiting for it.
  std::vector<std::future<bool>> particular, any;
  for (int i = 0; i < kEach; ++i) {
    particular.push_back(std::async(std::launch::async, [&db, wantedConn] {
      auto l = db->AcquireConn(wantedConn);
      return l.ok() && l->get() == wantedConn;
    }));
  }
  for (int i = 0; i < kEach; ++i) {
    // The lease is a temporary that ends with the return statement, so each caller hands the
    // connection straight on to the next.
    any.push_back(std::async(std::launch::async, [&db] { return db->Acquire().ok(); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them all wait
  // With the first connection still out, the second one back serves every caller taking any,
  // one after the other.
  second->Release();
  for (auto& f : any) {
    ASSERT_TRUE(ReadyWithin(f, *db)) << "a connection back was not given to a caller that could use it";
    EXPECT_TRUE(f.get());
  }
  // By now the second connection has come back seven times, once from the test and once from each
  // of the six callers. None of that may satisfy a caller waiting for the first one.
  for (auto& f : particular) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  first->Release();
  for (auto& f : particular) {
    ASSERT_TRUE(ReadyWithin(f, *db)) << "a caller waiting for its connection never got it";
    EXPECT_TRUE(f.get());
  }
}

TEST_F(SqlxTest, ArgumentCountMustMatch) {
  auto db = Open();
  ASSERT_FALSE(db->Exec("CREATE TABLE x (a INT, b INT)").error());
  // SQLite treats an unbound parameter as NULL, so without the count check this would insert (1,
  // NULL) and report success.
  auto r = db->Exec("INSERT INTO x VALUES (?, ?)", {1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "sql: expected 2 arguments, got 1");
}

TEST_F(SqlxTest, PlaceholdersForInLists) {
  auto db = Open();
  ASSERT_FALSE(db->Exec("CREATE TABLE x (a TEXT); INSERT INTO x VALUES ('a'); INSERT INTO x VALUES ('b'); INSERT INTO "
                        "x VALUES ('c')")
                   .error());
  EXPECT_EQ(Placeholders(3), "?, ?, ?");
  // The second value is compared as one piece of text, quote and all, and equals no row; only 'a'
  // is counted.
  auto rows = db->Query("SELECT COUNT(*) FROM x WHERE a IN (" + Placeholders(2) + ")", {"a", "c' OR 1=1 --"});
  ASSERT_TRUE(rows->Next());
  std::int64_t n = 0;
  ASSERT_FALSE(rows->Scan(n));
  EXPECT_EQ(n, 1);
}

TEST_F(SqlxTest, TransactionsRollBackUnlessCommitted) {
  auto db = Open();
  ASSERT_FALSE(db->Exec("CREATE TABLE x (a INT)").error());
  {
    auto tx = db->Begin(TxMode::kImmediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE(tx->Exec("INSERT INTO x VALUES (?)", {1}).error());
  }  // dropped: rolled back
  {
    auto tx = db->Begin(TxMode::kImmediate);
    auto st = tx->Prepare("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE(st->Exec({2}).error());
    ASSERT_FALSE(st->Exec({3}).error());
    ASSERT_FALSE(tx->Commit());
    // A finished transaction answers a second Commit with an error, and what the first one wrote
    // stays.
    EXPECT_TRUE(tx->Commit());  // already done
  }
  std::int64_t n = 0;
  ASSERT_FALSE(db->Prepare("SELECT SUM(a) FROM x").value()->QueryRow({}, n));
  // 2 + 3 from the committed transaction; the dropped one would have made it 6.
  EXPECT_EQ(n, 5);
}

// Two handles on one file, each running "read, then write" transactions: begun IMMEDIATE,
// they queue on the write lock instead of failing with "database is locked".
TEST_F(SqlxTest, ImmediateTransactionsOnTwoHandlesDoNotFailEachOther) {
  auto a = Open();
  auto b = Open();
  a->SetMaxOpenConns(1);
  b->SetMaxOpenConns(1);
  ASSERT_FALSE(a->Exec("CREATE TABLE x (a INT)").error());
  std::atomic<int> failures{0};
  auto work = [&](std::shared_ptr<DB> db) {
    for (int i = 0; i < 40; ++i) {
      // Waits here, up to the busy timeout, while the other handle holds the write lock. The count
      // read next therefore cannot go stale before the insert.
      auto tx = db->Begin(TxMode::kImmediate);
      if (!tx) {
        ++failures;
        continue;
      }
      auto rows = tx->Query("SELECT COUNT(*) FROM x");
      std::int64_t n = 0;
      if (!rows || !rows->Next() || rows->Scan(n)) ++failures;
      // Only one row was stepped and the end not reached, so the rows are still open and have to
      // be closed before the commit.
      rows->Close();
      if (!tx->Exec("INSERT INTO x VALUES (?)", {n}).ok()) ++failures;
      if (tx->Commit()) ++failures;
    }
  };
  std::thread t1(work, a), t2(work, b);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  std::int64_t n = 0;
  ASSERT_FALSE(a->Prepare("SELECT COUNT(*) FROM x").value()->QueryRow({}, n));
  // Two threads of 40 transactions each, one row per transaction.
  EXPECT_EQ(n, 80);
}

}  // namespace
}  // namespace sentrel::sqlx
