#pragma once
// The schema-migration runner: applies or undoes migration records on a database and keeps
// the applied ones, with the time they were applied, in a bookkeeping table.

#include <memory>
#include <string>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/sqlx/sqlx.h"

namespace sentrel::migrate {

struct Record {
  std::string Id;
  std::vector<std::string> Up;
  std::vector<std::string> Down;
  bool DisableTransactionUp = false;
  bool DisableTransactionDown = false;
};

struct MigrationSet {
  std::string TableName = "migrations";
  std::string SchemaName;      // "": the main schema
  bool IgnoreUnknown = false;  // tolerate recorded ids the list does not know
  bool DisableCreateTable = false;
};

enum class Direction { Up, Down };

// The order of migration ids: leading numbers compare as numbers, an id with a number sorts
// before one without, otherwise the texts compare.
bool IdLess(const std::string& a, const std::string& b);

// Runs the records in the direction, at most limit of them when limit > 0; `applied` counts
// those applied (or undone), also when a later one fails.
Err ExecMax(const MigrationSet& set, sqlx::DB& db, const std::string& dialect, std::vector<Record> records,
            Direction dir, int limit, int& applied);

}  // namespace sentrel::migrate
