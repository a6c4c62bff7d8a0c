/*
 * Runs MigrationsManager against a SQLite file in a temporary folder and judges the outcome by the
 * bookkeeping table, the tables that exist, the error texts and the captured log lines. The
 * fixture is built anew for each test, so every test starts without a bookkeeping table and brings
 * its own migrations through M. The tests cover the order of application, unknown recorded ids,
 * rollback, limits and the checks made before anything runs.
 */
#include "sentrel/migrate/migrate.h"

#include <gtest/gtest.h>

#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::migrate {
namespace {

class SqlMigration : public NullMigration {
 public:
  SqlMigration(std::string id, std::vector<std::string> up, std::vector<std::string> down = {})
      : NullMigration("sqlite3"), id_(std::move(id)), up_(std::move(up)), down_(std::move(down)) {}
  std::string ID() const override { return id_; }
  std::vector<std::string> UpSQL() const override { return up_; }
  std::vector<std::string> DownSQL() const override { return down_; }
  TxFn UpFn() const override { return upFn; }
  TxFn DownFn() const override { return downFn; }
  // Public so that a test can add a function after construction and produce the combinations that
  // convertMigration refuses.
  TxFn upFn, downFn;

 private:
  std::string id_;
  std::vector<std::string> up_, down_;
};

using List = std::vector<std::shared_ptr<Migration>>;

std::shared_ptr<SqlMigration> M(std::string id, std::string up, std::string down = "") {
  // An empty down text becomes an empty list, not a list holding one empty string, because
  // convertMigration tests DownSQL().empty(). The up list has exactly one text, even an empty one.
  return std::make_shared<SqlMigration>(std::move(id), std::vector<std::string>{std::move(up)},
                                        down.empty() ? std::vector<std::string>{} : std::vector<std::string>{down});
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("m.db");
    db_ = *sqlx::DB::Open(path_);
    // The table name differs from the default in Options, so the queries on migs also show that
    // the option reaches the runner.
    mgr_ = MigrationsManager::NewMigrationsManagerWithOpts(db_, "sqlite3", RootLoggerWrapper(), Options{"migs"});
  }
  std::vector<std::string> Recorded() {
    std::vector<std::string> ids;
    // The id column is a text key, so SQLite keeps a separate rowid that grows with each insert;
    // sorting by it gives the order in which the migrations were applied. A failing query yields
    // an empty list.
    auto rows = db_->Query("SELECT id FROM migs ORDER BY rowid");
    while (rows && rows->Next()) {
      std::string id;
      (void)rows->Scan(id);
      ids.push_back(id);
    }
    return ids;
  }
  bool HasTable(const std::string& t) {
    auto rows = db_->Query("SELECT name FROM sqlite_master WHERE type='table' AND name=?", {t});
    return rows && rows->Next();
  }
  testkit::TempDir dir_;
  testkit::LogCapture logs_;
  std::string path_;
  std::shared_ptr<sqlx::DB> db_;
  MigrationsManager mgr_;
};

TEST_F(MigrateTest, AppliesInNumericOrderOnceAndRecordsEach) {
  // "10_c" sorts after "2_b" by number, not by text; an id without a number comes last.
  List l = {M("10_c", "CREATE TABLE c (x);"), M("zz", "CREATE TABLE z (x);"), M("2_b", "CREATE TABLE b (x);"),
            M("1_a", "CREATE TABLE a (x); CREATE TABLE a2 (x);")};
  // The streamed part is evaluated only when the assertion fails, so on success the list runs once
  // here; on failure the text comes from a second attempt.
  ASSERT_FALSE(mgr_.Run(l, "up")) << mgr_.Run(l, "up").Text();
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"1_a", "2_b", "10_c", "zz"}));
  // The text of 1_a holds two statements; a2 exists only if the second one ran as well.
  EXPECT_TRUE(HasTable("a2"));
  // applied_at is a time with the zone offset.
  auto rows = db_->Query("SELECT applied_at FROM migs WHERE id = '1_a'");
  ASSERT_TRUE(rows && rows->Next());
  std::string at;
  (void)rows->Column(0, at);
  // Date and time down to the seconds take 19 characters, as in "2024-01-01 00:00:00", so 20 or
  // more means that something follows them.
  EXPECT_EQ(at.size() >= 20, true) << at;
  // An unfinished SELECT keeps its read lock in SQLite, which can get in the way of the next run's
  // statements.
  rows->Close();
  // A second run applies nothing and succeeds.
  EXPECT_FALSE(mgr_.Run(l, "up"));
  EXPECT_EQ(Recorded().size(), 4u);
  EXPECT_EQ(logs_.Count("db migration up succeeded"), 2);
}

TEST_F(MigrateTest, UnknownRecordedMigrationFailsBeforeAnyChange) {
  ASSERT_FALSE(mgr_.Run({M("0001_a", "CREATE TABLE a (x);")}, "up"));
  // Plants a row for an id that the list of the next run does not contain.
  ASSERT_TRUE(db_->Exec("INSERT INTO migs (id, applied_at) VALUES ('0003_x', '2024-01-01 00:00:00+00:00')"));
  Err e = mgr_.Run({M("0001_a", "CREATE TABLE a (x);"), M("0002_b", "CREATE TABLE b (x);")}, "up");
  EXPECT_EQ(e.Text(), "Unable to create migration plan because of 0003_x: unknown migration in database");
  // 0002_b was pending and valid, but the plan is refused before its first statement.
  EXPECT_FALSE(HasTable("b"));
  EXPECT_EQ(logs_.Count("db migration failed"), 1);
}

TEST_F(MigrateTest, FailingMigrationRollsBackAndEarlierOnesStay) {
  // 2_b creates b and then fails, as a already has a column x. The missing table b therefore shows
  // that the first statement was rolled back, and the missing c that the run stopped there.
  List l = {M("1_a", "CREATE TABLE a (x);"), M("2_b", "CREATE TABLE b (x); ALTER TABLE a ADD COLUMN x TEXT;"),
            M("3_c", "CREATE TABLE c (x);")};
  Err e = mgr_.Run(l, "up");
  EXPECT_EQ(e.Text(), "duplicate column name: x handling 2_b");
  EXPECT_EQ(Recorded(), std::vector<std::string>{"1_a"});
  EXPECT_TRUE(HasTable("a"));
  EXPECT_FALSE(HasTable("b"));
  EXPECT_FALSE(HasTable("c"));
}

TEST_F(MigrateTest, DownUndoesNewestFirstWithinTheLimit) {
  List l = {M("1_a", "CREATE TABLE a (x);", "DROP TABLE a;"), M("2_b", "CREATE TABLE b (x);", "DROP TABLE b;")};
  ASSERT_FALSE(mgr_.Run(l, "up"));
  // Undoing goes from the highest id down, so a limit of 1 reaches 2_b and leaves 1_a alone.
  ASSERT_FALSE(mgr_.RunLimit(l, "down", 1));
  EXPECT_EQ(Recorded(), std::vector<std::string>{"1_a"});
  EXPECT_FALSE(HasTable("b"));
  EXPECT_TRUE(HasTable("a"));
  // Up with a limit applies only that many of the pending ones.
  List three = {l[0], l[1], M("3_c", "CREATE TABLE c (x);")};
  // After the undo both 2_b and 3_c are pending; the limit of 1 takes only the lower one.
  ASSERT_FALSE(mgr_.RunLimit(three, "up", 1));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"1_a", "2_b"}));
}

TEST_F(MigrateTest, ChecksBeforeRunning) {
  auto withFn = M("4_fn", "CREATE TABLE f (x);");
  withFn->upFn = [](sqlx::Tx&) { return Err(); };
  // Built without M, which would supply an up text. The function set next does not make up for the
  // missing SQL, as that check comes first.
  auto noUp = std::make_shared<SqlMigration>("5_none", std::vector<std::string>{});
  noUp->upFn = [](sqlx::Tx&) { return Err(); };
  auto downBoth = M("6_down", "CREATE TABLE d (x);", "DROP TABLE d;");
  downBoth->downFn = [](sqlx::Tx&) { return Err(); };
  struct Case {
    List list;
    std::string direction;
    std::string want;
  } const cases[] = {
      {{M("1_a", "CREATE TABLE a (x);"), M("", "CREATE TABLE b (x);")}, "up", "migration #2 has empty ID"},
      {{noUp}, "up", "migration 5_none should implement UpSQL"},
      {{withFn}, "up", "migration 4_fn should implement either UpFn or UpSQL"},
      {{downBoth}, "up", "migration 6_down should implement either DownFn or DownSQL"},
      {{M("1_a", "CREATE TABLE a (x);")}, "Up", "unknown direction \"Up\""},
  };
  // The first and the last case contain a valid 1_a, which must not be applied either. "Up" is
  // refused because the direction is compared with exact case.
  for (const Case& c : cases) {
    EXPECT_EQ(mgr_.Run(c.list, c.direction).Text(), c.want);
  }
  EXPECT_FALSE(HasTable("a"));
  // Even the bookkeeping table is absent, which shows that no case got as far as ExecMax.
  EXPECT_FALSE(HasTable("migs"));
}

}  // namespace
}  // namespace sentrel::migrate
