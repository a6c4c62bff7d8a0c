/*
 * Exercises TxSession on a real SQLite file: what the caller gets back and which rows stay when
 * work fails, throws, cannot commit or cannot begin, and how threads share the one connection.
 * Rows are counted through the file's path rather than the runner.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "sentrel/dbrutil/dbrutil.h"
#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::dbrutil {
namespace {

class TxRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("pm.db");
    db_ = *sqlx::DB::Open(path_, sqlx::Options{50});
    // With one connection, a transaction has to end before the next can begin; the last test
    // relies on this.
    db_->SetMaxOpenConns(1);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (x INTEGER)"));
    runner_ = std::make_shared<TxSession>(db_);
  }
  Err Insert(int x) {
    return runner_->DoInTx([x](sqlx::Tx& tx) {
      auto r = tx.Exec("INSERT INTO t (x) VALUES (?)", {x});
      return r ? Err() : r.error();
    });
  }
  testkit::TempDir dir_;
  std::string path_;
  std::shared_ptr<sqlx::DB> db_;
  std::shared_ptr<TxRunner> runner_;
};

TEST_F(TxRunnerTest, WorkErrorsAndExceptionsLeaveNoTrace) {
  const Err mine = Err::New("mine");
  Err got = runner_->DoInTx([&](sqlx::Tx& tx) {
    (void)tx.Exec("INSERT INTO t (x) VALUES (1)");
    return mine;
  });
  EXPECT_TRUE(got == mine) << "the work's error comes back unchanged";
  EXPECT_THROW(runner_->DoInTx([](sqlx::Tx& tx) -> Err {
    (void)tx.Exec("INSERT INTO t (x) VALUES (2)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // This insert needs the single connection, so it also shows that the error and the exception
  // both released it.
  ASSERT_FALSE(Insert(3));
  EXPECT_EQ(testkit::RowCount(path_, "t"), 1);
}

TEST_F(TxRunnerTest, CommitHeldUpByAnotherConnectionFails) {
  auto other = *sqlx::DB::Open(path_, sqlx::Options{50});
  auto began = other->Begin();
  ASSERT_TRUE(began);
  sqlx::Tx reader = std::move(*began);
  auto rows = reader.Query("SELECT x FROM t");
  ASSERT_TRUE(rows);
  (void)rows->Next();  // the reader's shared lock stays while its transaction is open
  // The insert itself can proceed beside a reader, but the commit needs an exclusive lock that the
  // reader's shared lock denies, so the failure comes from the commit.
  Err e = Insert(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("error while committing transaction: ", 0), 0u) << e.Text();
  EXPECT_EQ(e.Unwrap().Text(), "database is locked");
  rows->Close();
  ASSERT_FALSE(reader.Rollback());
  // The failed transaction was rolled back and the connection is usable again.
  EXPECT_EQ(testkit::RowCount(path_, "t"), 0);
  ASSERT_FALSE(Insert(2));
  EXPECT_EQ(testkit::RowCount(path_, "t"), 1);
}

TEST_F(TxRunnerTest, BeginOnAClosedHandleFailsWithoutRunningWork) {
  ASSERT_FALSE(db_->Close());
  bool ran = false;
  // The flag separates a failed begin from work that ran and failed.
  Err e = runner_->DoInTx([&](sqlx::Tx&) {
    ran = true;
    return Err();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(e.Text(), "error while begging transaction: sql: database is closed");
  EXPECT_EQ(IsolationLevels().size(), 4u);
}

TEST_F(TxRunnerTest, ConcurrentTransactionsRunOneAfterTheOther) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      Err e = runner_->DoInTx([&](sqlx::Tx& tx) {
        const int now = ++inside;
        int m = most.load();
        // Raises the maximum without a lock: a failed exchange reloads m, and the loop ends once m
        // is at least now.
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        auto r = tx.Exec("INSERT INTO t (x) VALUES (?)", {i});
        --inside;
        return r ? Err() : r.error();
      });
      EXPECT_FALSE(e) << e.Text();
    });
  }
  for (auto& t : ts) t.join();
  // A second transaction inside work at the same moment would have made this 2 or more.
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(testkit::RowCount(path_, "t"), 8);
}

}  // namespace
}  // namespace sentrel::dbrutil
