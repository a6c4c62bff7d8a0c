/*
 * Runs the store helpers against a real database file in a temporary folder: one test takes a
 * table of statements from opening to closing, the other makes the schema and then a prepare fail.
 * The fixture's slots show afterwards which statements were prepared.
 */
#include "sentrel/internal/sqlx/store.h"

#include <gtest/gtest.h>

#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::sqlx {
namespace {

// The table holds pointers into the fixture, so the fixture has to outlive it. dir comes first and
// is therefore destroyed last, after the statements.
struct StoreFixture {
  testkit::TempDir dir;
  std::shared_ptr<Stmt> insert, select, count;
  std::vector<Statement> Table(const char* bad = nullptr, const char* name = nullptr) {
    return {{&insert, "INSERT INTO t VALUES (?)", "failed to close insert"},
            {&select, bad ? bad : "SELECT a FROM t", "failed to close select", name},
            {&count, "SELECT COUNT(1) FROM t", "failed to close count"}};
  }
};

TEST(Store, OpensRunsTheSchemaAndPreparesTheTableInOrder) {
  StoreFixture f;
  auto db =
      OpenStore(f.dir.File("s.db"), {"CREATE TABLE IF NOT EXISTS t (a INT)", "CREATE INDEX IF NOT EXISTS i ON t (a)"},
                kOneConnection);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  ASSERT_FALSE(PrepareStatements(**db, f.Table()));
  ASSERT_FALSE(f.insert->Exec({7}).error());
  std::int64_t n = 0;
  ASSERT_FALSE(f.count->QueryRow({}, n));
  EXPECT_EQ(n, 1);

  // Every statement is closed, and a slot never prepared is passed over.
  auto table = f.Table();
  std::shared_ptr<Stmt> never;
  table.push_back({&never, "SELECT 1", "failed to close never"});
  CloseStatements(table);
  EXPECT_TRUE(f.insert->Exec({8}).error().Is(ErrStmtClosed()));
  EXPECT_TRUE(f.count->QueryRow({}, n).Is(ErrStmtClosed()));
}

TEST(Store, FirstFailureEndsOpeningAndPreparing) {
  StoreFixture f;
  auto bad = OpenStore(f.dir.File("s.db"), {"CREATE TABLE t (a INT)", "NOT SQL"}, kOneConnection);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("syntax error"), std::string::npos) << bad.error().Text();

  // The failed opening above ran its first text before the bad one, so t may exist in this file
  // already; IF NOT EXISTS lets the same path be opened again.
  auto db = OpenStore(f.dir.File("s.db"), {"CREATE TABLE IF NOT EXISTS t (a INT)"}, kPooled);
  ASSERT_TRUE(db.ok());
  struct Case {
    const char* name;
    const char* prefix;
  } const cases[] = {{nullptr, "no such table"}, {"select", "failed to prepare select: no such table"}};
  for (const Case& c : cases) {
    // Emptied on each round, so the insert left by the first case cannot satisfy the check in the
    // second.
    f.insert.reset();
    f.count.reset();
    Err e = PrepareStatements(**db, f.Table("SELECT a FROM missing", c.name));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text().rfind(c.prefix, 0), 0u) << e.Text();
    EXPECT_TRUE(f.insert);  // prepared before the failure
    EXPECT_FALSE(f.count);  // never reached
  }
}

}  // namespace
}  // namespace sentrel::sqlx
