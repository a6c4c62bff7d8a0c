/*
 * Turns a list of Migration objects into runner records and hands them to ExecMax with the
 * manager's table settings, database and dialect. RunLimit converts and checks the whole list,
 * then the direction, before it touches the database, so a malformed entry anywhere in the list
 * leaves the schema as it was. An error from these checks goes straight back to the caller; only a
 * run that reached ExecMax is logged.
 */
#include "sentrel/migrate/migrate.h"

#include "sentrel/internal/log/adapters.h"

namespace sentrel::migrate {
namespace {

class Wrapper : public FieldLogger {
 public:
  std::shared_ptr<FieldLogger> With(std::vector<log::Field>) const override { return std::make_shared<Wrapper>(); }
  void Info(std::string_view msg, std::vector<log::Field>) const override { w_.Info(msg); }
  void Error(std::string_view msg, std::vector<log::Field>) const override { w_.Error(msg); }

 private:
  log::LoggerWrapper w_;
};

}  // namespace

std::shared_ptr<FieldLogger> RootLoggerWrapper() { return std::make_shared<Wrapper>(); }

MigrationsManager MigrationsManager::NewMigrationsManagerWithOpts(std::shared_ptr<sqlx::DB> db, std::string dialect,
                                                                  std::shared_ptr<FieldLogger> logger, Options opts) {
  MigrationsManager m;
  m.db_ = std::move(db);
  m.Dialect = std::move(dialect);
  // A manager made here has a logger even when the caller passes null, so RunLimit uses logger_
  // without a check.
  m.logger_ = logger ? std::move(logger) : RootLoggerWrapper();
  m.set_.TableName = std::move(opts.TableName);
  return m;
}

Result<Record> convertMigration(const Migration& m) {
  // A record the migration supplies itself is returned as it is and skips the checks below; an
  // empty optional falls through to them.
  if (const auto* raw = dynamic_cast<const RawMigrator*>(&m)) {
    auto r = raw->RawMigration(m);
    if (!r) return Wrapf(r.error(), "preparing migration {} failed with error", m.ID());
    if (r->has_value()) return std::move(**r);
  }
  if (m.UpSQL().empty()) return Errorf("migration {} should implement UpSQL", m.ID());
  if (m.UpFn()) return Errorf("migration {} should implement either UpFn or UpSQL", m.ID());
  if (m.DownFn() && !m.DownSQL().empty())
    return Errorf("migration {} should implement either DownFn or DownSQL", m.ID());
  Record r;
  r.Id = m.ID();
  r.Up = m.UpSQL();
  r.Down = m.DownSQL();
  // One flag from the migration governs both directions.
  if (const auto* d = dynamic_cast<const TxDisabler*>(&m)) {
    r.DisableTransactionUp = r.DisableTransactionDown = d->DisableTx();
  }
  return r;
}

Err MigrationsManager::RunLimit(const std::vector<std::shared_ptr<Migration>>& migrations, const std::string& direction,
                                int limit) const {
  std::vector<Record> records;
  records.reserve(migrations.size());
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    // The message counts from 1, so a bad second entry is reported as #2; without an ID its
    // position is all that names it.
    if (migrations[i]->ID().empty()) return Errorf("migration #{} has empty ID", i + 1);
    auto r = convertMigration(*migrations[i]);
    if (!r) return r.error();
    records.push_back(std::move(*r));
  }
  Direction dir;
  if (direction == "up") {
    dir = Direction::Up;
  } else if (direction == "down") {
    dir = Direction::Down;
  } else {
    return Errorf("unknown direction \"{}\"", direction);
  }
  int applied = 0;
  Err e = ExecMax(set_, *db_, Dialect, std::move(records), dir, limit, applied);
  // Built after ExecMax so that the field holds the final count, also on failure.
  auto l = logger_->With({{"direction", direction}, {"applied", applied}});
  if (e) {
    l->Error("db migration failed", {{"error", e}});
    return e;
  }
  l->Info("db migration up succeeded");
  return {};
}

}  // namespace sentrel::migrate
