#pragma once
// Versioned schema changes: a migration describes one change as SQL texts; MigrationsManager
// checks a list of them and hands it to the runner (runner.h), which keeps the applied ones in
// a bookkeeping table of the migrated database, and logs the outcome.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/internal/sqlx/sqlx.h"
#include "sentrel/migrate/runner.h"

namespace sentrel::migrate {

// Work done in the migration's transaction instead of SQL texts. The manager refuses it (only
// SQL migrations run), but a migration may still name one.
using TxFn = std::function<Err(sqlx::Tx&)>;

class Migration {
 public:
  virtual ~Migration() = default;
  virtual TxFn DownFn() const = 0;
  virtual std::vector<std::string> DownSQL() const = 0;
  virtual std::string ID() const = 0;
  virtual TxFn UpFn() const = 0;
  virtual std::vector<std::string> UpSQL() const = 0;
};

// Optional: a migration that gives its runner record itself (or none, to be converted as usual).
class RawMigrator {
 public:
  virtual ~RawMigrator() = default;
  virtual Result<std::optional<Record>> RawMigration(const Migration& m) const = 0;
};

// Optional: a migration that runs outside a transaction.
class TxDisabler {
 public:
  virtual ~TxDisabler() = default;
  virtual bool DisableTx() const = 0;
};

// The empty migration that concrete ones build on.
class NullMigration : public Migration {
 public:
  explicit NullMigration(std::string dialect = "") : Dialect(std::move(dialect)) {}
  TxFn DownFn() const override { return {}; }
  std::vector<std::string> DownSQL() const override { return {}; }
  std::string ID() const override { return ""; }
  TxFn UpFn() const override { return {}; }
  std::vector<std::string> UpSQL() const override { return {}; }

  std::string Dialect;
};

// The logger the manager writes its outcome to.
class FieldLogger {
 public:
  virtual ~FieldLogger() = default;
  virtual std::shared_ptr<FieldLogger> With(std::vector<log::Field> fields) const = 0;
  virtual void Info(std::string_view msg, std::vector<log::Field> fields = {}) const = 0;
  virtual void Error(std::string_view msg, std::vector<log::Field> fields = {}) const = 0;
};

// The root logger, dropping every field (what the service's modules hand over).
std::shared_ptr<FieldLogger> RootLoggerWrapper();

struct Options {
  std::string TableName = "migrations";
};

class MigrationsManager {
 public:
  static MigrationsManager NewMigrationsManagerWithOpts(std::shared_ptr<sqlx::DB> db, std::string dialect,
                                                        std::shared_ptr<FieldLogger> logger, Options opts);
  Err Run(const std::vector<std::shared_ptr<Migration>>& migrations, const std::string& direction) const {
    return RunLimit(migrations, direction, 0);
  }
  // direction "up" or "down"; limit 0: no limit.
  Err RunLimit(const std::vector<std::shared_ptr<Migration>>& migrations, const std::string& direction,
               int limit) const;

  std::string Dialect;

 private:
  std::shared_ptr<sqlx::DB> db_;
  MigrationSet set_;
  std::shared_ptr<FieldLogger> logger_;
};

// The runner's record for one migration, after the checks.
Result<Record> convertMigration(const Migration& m);

}  // namespace sentrel::migrate
