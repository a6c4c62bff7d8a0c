/*
 * Brings a database to the wanted state by comparing the sorted records with the ids in the
 * bookkeeping table. ExecMax creates that table if needed, reads it, builds a plan for the
 * direction and passes the planned records to RunOne one by one, stopping at the first error.
 * RunOne executes the SQL and updates the bookkeeping row in one transaction unless the record
 * turns that off, so migrations finished earlier stay when a later one fails. IdLess decides both
 * the running order and which ids count as newer.
 */
#include "sentrel/migrate/runner.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "sentrel/internal/clock/clock.h"

namespace sentrel::migrate {
namespace {

// Table and schema names come from the program, never from outside; they are still quoted so
// that any name stays one identifier.
std::string Quote(std::string_view name) {
  std::string s = "\"";
  for (char c : name) {
    // A quote inside a name is doubled, as SQL requires: a"b becomes "a""b".
    if (c == '"') s += '"';
    s += c;
  }
  return s + "\"";
}

std::string TableRef(const MigrationSet& set) {
  // Schema and table are quoted apart with the dot between them; quoted together they would be one
  // name containing a dot.
  return set.SchemaName.empty() ? Quote(set.TableName) : Quote(set.SchemaName) + "." + Quote(set.TableName);
}

// The leading digits of an id, without leading zeros ("" when none, "0" for zeros only).
std::string_view LeadingNumber(std::string_view id, bool& has) {
  // For "0010_x", n is 4 and the digits "0010" shrink to "10". They stay text, so a long number
  // cannot overflow. The returned view points into id and must not outlive it.
  std::size_t n = 0;
  while (n < id.size() && id[n] >= '0' && id[n] <= '9') ++n;
  has = n > 0;
  std::string_view d = id.substr(0, n);
  while (d.size() > 1 && d[0] == '0') d.remove_prefix(1);
  return d;
}

Err RunOne(sqlx::DB& db, const MigrationSet& set, const Record& r, Direction dir) {
  const bool useTx = dir == Direction::Up ? !r.DisableTransactionUp : !r.DisableTransactionDown;
  const std::vector<std::string>& texts = dir == Direction::Up ? r.Up : r.Down;
  const std::string table = TableRef(set);
  auto handling = [&](const Err& cause) { return Err::New(cause.Text() + " handling " + r.Id); };
  // Generic because it runs on the database or on a transaction. It must use the same one as the
  // migration's SQL, so that the row and the schema change are committed together.
  auto book = [&](auto& runner) -> Err {
    if (dir == Direction::Up) {
      const clock::Time now = clock::System()->Now();
      auto res = runner.Exec("INSERT INTO " + table + " (id, applied_at) VALUES (?, ?)", {r.Id, now});
      return res ? Err() : res.error();
    }
    auto res = runner.Exec("DELETE FROM " + table + " WHERE id = ?", {r.Id});
    return res ? Err() : res.error();
  };
  // Without a transaction, a failure halfway keeps the statements already run but writes no row,
  // so the next up run starts this migration again from its first text.
  if (!useTx) {
    for (const std::string& sql : texts) {
      if (auto res = db.Exec(sql); !res) return handling(res.error());
    }
    if (Err e = book(db)) return handling(e);
    return {};
  }
  auto tx = db.Begin();
  if (!tx) return handling(tx.error());
  for (const std::string& sql : texts) {
    // The rollback's own result is dropped, so the caller gets the error that caused it.
    if (auto res = tx->Exec(sql); !res) {
      (void)tx->Rollback();
      return handling(res.error());
    }
  }
  if (Err e = book(*tx)) {
    (void)tx->Rollback();
    return handling(e);
  }
  if (Err e = tx->Commit()) return handling(e);
  return {};
}

}  // namespace

bool IdLess(const std::string& a, const std::string& b) {
  bool ha = false, hb = false;
  std::string_view na = LeadingNumber(a, ha), nb = LeadingNumber(b, hb);
  if (ha && hb) {
    // Without leading zeros the longer number is the larger: "10" beats "2" by length, and equal
    // lengths compare correctly as text. Equal numbers such as in "01_a" and "1_a" fall back to
    // the whole text, so only identical ids tie.
    if (na.size() != nb.size()) return na.size() < nb.size();
    if (na != nb) return na < nb;
    return a < b;
  }
  if (ha != hb) return ha;
  return a < b;
}

Err ExecMax(const MigrationSet& set, sqlx::DB& db, const std::string&, std::vector<Record> records, Direction dir,
            int limit, int& applied) {
  // Set before the first possible return, so the caller reads 0 when planning fails.
  applied = 0;
  const std::string table = TableRef(set);
  if (!set.DisableCreateTable) {
    auto res =
        db.Exec("CREATE TABLE IF NOT EXISTS " + table + " (id varchar(255) not null primary key, applied_at datetime)");
    if (!res) return res.error();
  }
  std::vector<std::string> recorded;
  {
    // The ids are copied out and the result set ends with this block, before any migration runs.
    auto rows = db.Query("SELECT id FROM " + table);
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::string id;
      if (Err e = rows->Scan(id)) return e;
      recorded.push_back(std::move(id));
    }
    // Next also returns false on a failure; without this check a partial list would pass for the
    // full one.
    if (rows->Error()) return rows->Error();
  }

  std::sort(records.begin(), records.end(), [](const Record& x, const Record& y) { return IdLess(x.Id, y.Id); });
  std::set<std::string> known;
  for (const Record& r : records) known.insert(r.Id);
  std::set<std::string> done(recorded.begin(), recorded.end());
  if (!set.IgnoreUnknown) {
    for (const std::string& id : recorded) {
      if (!known.count(id)) {
        return Errorf("Unable to create migration plan because of {}: {}", id, "unknown migration in database");
      }
    }
  }

  // Holds pointers into records, which must therefore not be sorted or resized from here on.
  std::vector<const Record*> plan;
  if (dir == Direction::Up) {
    // Newest means the highest id by IdLess, not the latest applied_at.
    const std::string* newest = nullptr;
    for (const std::string& id : recorded) {
      if (!newest || IdLess(*newest, id)) newest = &id;
    }
    std::vector<const Record*> after;
    for (const Record& r : records) {
      if (done.count(r.Id)) continue;
      // Gaps below the newest applied id are filled regardless of the limit. With 1 and 3
      // recorded, records 1 to 5 and limit 1, 2 goes straight into the plan, 4 and 5 into after,
      // which is cut to 4; the plan is 2, 4.
      if (newest && IdLess(r.Id, *newest)) {
        plan.push_back(&r);
      } else {
        after.push_back(&r);
      }
    }
    // The limit counts the migrations after the newest applied one.
    if (limit > 0 && after.size() > static_cast<std::size_t>(limit)) after.resize(static_cast<std::size_t>(limit));
    plan.insert(plan.end(), after.begin(), after.end());
  } else {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // Records never applied are skipped before the limit is looked at, so they do not use it up.
      if (!done.count(it->Id)) continue;
      if (limit > 0 && static_cast<int>(plan.size()) >= limit) break;
      plan.push_back(&*it);
    }
  }

  for (const Record* r : plan) {
    if (Err e = RunOne(db, set, *r, dir)) return e;
    ++applied;
  }
  return {};
}

}  // namespace sentrel::migrate
