#pragma once
// The one way a module opens its store: the file opened (created when missing), its schema
// run, its connections limited, then a table of statements prepared in order and, at
// shutdown, closed in the same order.
//
//   std::vector<sqlx::Statement> Store::statements() {
//     return {{&statementGetItems_, kGetItems, "Threat: failed to close statementGetItems"}};
//   }
//   auto db = sqlx::OpenStore(path, {kCreateTable}, sqlx::kOneConnection);
//   if (Err e = sqlx::PrepareStatements(**db, s->statements())) return e;

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/sqlx/sqlx.h"

namespace sentrel::sqlx {

// The file that the quarantine, vulnerability and patch-management modules share, each
// through a handle of its own.
inline constexpr const char* kSharedDatabasePath = "./monitoring.db";

// A module store's statements run one at a time on its single connection.
inline constexpr int kOneConnection = 1;
// No limit: the pool opens a connection for each caller that finds none free.
inline constexpr int kPooled = 0;

// One prepared statement of a store.
struct Statement {
  std::shared_ptr<Stmt>* slot;  // where the store keeps it
  const char* sql;
  const char* closeFailure;  // the error line logged when closing it fails
  // When set, a failed prepare is "failed to prepare <name>: <cause>", else the cause alone.
  const char* name = nullptr;
};

// Opens the file at path, runs each schema text in order and limits the handle to
// `maxOpenConns` connections (kOneConnection or kPooled). The first failure ends it.
[[nodiscard]] Result<std::shared_ptr<DB>> OpenStore(const std::string& path,
                                                    std::initializer_list<std::string_view> schema, int maxOpenConns,
                                                    Options opts = {});

// Prepares the statements in table order into their slots; the first failure ends it.
[[nodiscard]] Err PrepareStatements(DB& db, const std::vector<Statement>& table);

// Closes the statements in table order, skipping those never prepared; each failure is logged
// at error level as its closeFailure with the key "error", and the rest are still closed.
void CloseStatements(const std::vector<Statement>& table);

}  // namespace sentrel::sqlx
