/*
 * Opens the SQLite database for patch management, creates its tables and hands back a transaction
 * runner with a function that closes the handle. InitDB has to succeed before repository
 * operations run, because they need a transaction and the runner built here supplies it.
 */
#include "sentrel/internal/pmupdates/database/database.h"

namespace sentrel::pmupdates::database {
namespace {

// IF NOT EXISTS lets this run at each start without touching stored rows, but a column added here
// will not reach a table that already exists. cve.name is UNIQUE, while cve_to_update accepts the
// same pair twice. CURRENT_TIMESTAMP yields UTC in whole seconds, without the six fraction digits
// of FormatTimestamp.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS updates ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, is_last_scan BOOLEAN DEFAULT TRUE,"
    " scan_date TIMESTAMP DEFAULT CURRENT_TIMESTAMP, type TEXT, guid TEXT, vendor TEXT, product TEXT,"
    " base_version TEXT, version TEXT, version_addon TEXT, language TEXT, platform TEXT, title TEXT,"
    " category TEXT, description TEXT, license_url TEXT, dev_site_url TEXT, severity TEXT, size INTEGER,"
    " upgrade TEXT, kb_article_id TEXT, release_date INTEGER, cve_list TEXT);"
    "CREATE TABLE IF NOT EXISTS user_approval_status ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, update_id INTEGER, approval_status TEXT,"
    " FOREIGN KEY (update_id) REFERENCES updates(id));"
    "CREATE TABLE IF NOT EXISTS cve (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS cve_to_update ("
    " cve_id INTEGER NOT NULL, update_id INTEGER NOT NULL,"
    " FOREIGN KEY (cve_id) REFERENCES cve(id), FOREIGN KEY (update_id) REFERENCES updates(id));"
    "CREATE TABLE IF NOT EXISTS updates_install_report ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, report_date TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS installation_status ("
    " update_id INTEGER NOT NULL, status TEXT NOT NULL, install_report_id INTEGER NOT NULL,"
    " FOREIGN KEY (install_report_id) REFERENCES updates_install_report(id),"
    " FOREIGN KEY (update_id) REFERENCES updates(id));";

}  // namespace

Result<DB> InitDB(const std::string& path, sqlx::Options opts) {
  auto db = sqlx::DB::Open(path, opts);
  if (!db) return Wrapf(db.error(), "failed to do open updates db");
  (*db)->SetMaxOpenConns(sqlx::kOneConnection);
  // On failure the caller gets no DB and so no closer, which is why the handle is closed here. The
  // result of Close is dropped so that the original cause is reported.
  if (auto r = (*db)->Exec(kSchema); !r) {
    (void)(*db)->Close();
    return Wrapf(r.error(), "failed to do create PM updates tables");
  }
  DB out;
  // Every transaction takes the write lock at BEGIN: most read before they write, and a
  // deferred one that meets a writer on another handle of monitoring.db (quarantine,
  // vulnerability) fails at once with "database is locked" instead of waiting its turn.
  out.runner = std::make_shared<dbrutil::TxSession>(*db, dbrutil::TxOpts{sqlx::TxMode::kImmediate});
  out.closer = [h = *db]() { return h->Close(); };
  return out;
}

}  // namespace sentrel::pmupdates::database
