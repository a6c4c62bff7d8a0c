/*
 * Opening and preparing stop at the first error and return it to the caller, while closing logs an
 * error and goes on, so one bad statement does not keep the others open.
 */
#include "sentrel/internal/sqlx/store.h"

#include "sentrel/internal/log/log.h"

namespace sentrel::sqlx {

Result<std::shared_ptr<DB>> OpenStore(const std::string& path, std::initializer_list<std::string_view> schema,
                                      int maxOpenConns, Options opts) {
  auto db = DB::Open(path, opts);
  if (!db) return db.error();
  (*db)->SetMaxOpenConns(maxOpenConns);
  for (std::string_view text : schema) {
    if (auto r = (*db)->Exec(text); !r) return r.error();
  }
  return db;
}

Err PrepareStatements(DB& db, const std::vector<Statement>& table) {
  for (const Statement& s : table) {
    auto st = db.Prepare(s.sql);
    // Slots filled before this one keep their statements, so the same table can still go to
    // CloseStatements.
    if (!st) return s.name ? Wrapf(st.error(), "failed to prepare {}", s.name) : st.error();
    *s.slot = *st;
  }
  return {};
}

void CloseStatements(const std::vector<Statement>& table) {
  for (const Statement& s : table) {
    if (!*s.slot) continue;
    if (Err e = (*s.slot)->Close()) log::Root().Error(s.closeFailure, {{"error", e}});
  }
}

}  // namespace sentrel::sqlx
