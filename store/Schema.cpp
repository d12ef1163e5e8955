/*
 * Creates the tables and indexes of the common database and of a mailbox database, then hands each
 * database to the helpers that add the tables kept beside their own code. The statements leave
 * existing objects and rows alone, so both functions can run again on a filled database. For the
 * same reason, a column added to a CREATE TABLE here does not reach a database that already has
 * that table.
 */
#include "store/Schema.h"

namespace lorivan::store {

// In `boxes` an account has one row at most, so it maps to a single box number. Events and
// requests get rising ids, which MaintReport relies on to read the newest first.
void PrepareCommonSchema(TDatabase& db) {
    db.Exec(R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
-- db_id: the mailbox database's random identity, bound into each of its pages;
-- write_counter: the database's own counter as last seen, so an older copy shows.
CREATE TABLE IF NOT EXISTS boxes(
  box INTEGER PRIMARY KEY,
  account TEXT NOT NULL UNIQUE,
  file TEXT NOT NULL,
  db_id TEXT NOT NULL,
  write_counter INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  utc TEXT NOT NULL,
  box INTEGER NOT NULL,
  step TEXT NOT NULL,
  http INTEGER NOT NULL,
  code TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS requests(
  id INTEGER PRIMARY KEY,
  utc TEXT NOT NULL,
  box INTEGER NOT NULL,
  step TEXT NOT NULL,
  http INTEGER NOT NULL,
  ms INTEGER NOT NULL,
  code TEXT NOT NULL);
)sql");
    PrepareDeskCommonSchema(db);
    PrepareImageCommonSchema(db);
}

void PrepareBoxSchema(TDatabase& db) {
    // The CHECK and the INSERT OR IGNORE keep `state` at exactly one row, and a rerun leaves its
    // values alone. In `jobs` a body has attachment_id '', so a message has at most one body job
    // and one per attachment; NULL would defeat the UNIQUE rule, as SQLite treats NULLs as
    // distinct. `messages` must keep its implicit rowid, because `search` is joined through it.
    // Blobs are keyed by hash and several refs may name one; no foreign key ties them, so deleting
    // on one side leaves the other.
    db.Exec(R"sql(
CREATE TABLE IF NOT EXISTS state(
  k INTEGER PRIMARY KEY CHECK (k = 1),
  cursor TEXT,
  rebuilding INTEGER NOT NULL DEFAULT 0,
  listing INTEGER NOT NULL DEFAULT 0);
INSERT OR IGNORE INTO state(k) VALUES (1);
CREATE TABLE IF NOT EXISTS messages(
  id TEXT PRIMARY KEY,
  folder_id TEXT NOT NULL,
  revision TEXT NOT NULL,
  body_revision TEXT NOT NULL,
  date TEXT NOT NULL,
  data TEXT NOT NULL,
  listed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS messages_folder ON messages(folder_id, date);
CREATE TABLE IF NOT EXISTS bodies(
  id TEXT PRIMARY KEY,
  body_revision TEXT NOT NULL,
  text TEXT NOT NULL,
  html TEXT NOT NULL);
-- Full-text index, folding diacritics; each row's rowid is its message's rowid (older copies
-- are rebuilt with this tokenizer by PrepareSearchIndex).
CREATE VIRTUAL TABLE IF NOT EXISTS search USING fts5(subject, people, body, tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE IF NOT EXISTS jobs(
  id INTEGER PRIMARY KEY,
  message_id TEXT NOT NULL,
  body_revision TEXT NOT NULL,
  attachment_id TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  priority INTEGER NOT NULL DEFAULT 0,
  state INTEGER NOT NULL DEFAULT 0,
  code TEXT NOT NULL DEFAULT '',
  http INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  updated TEXT NOT NULL DEFAULT '',
  UNIQUE(message_id, attachment_id));
CREATE INDEX IF NOT EXISTS jobs_state ON jobs(state, priority DESC, id);
CREATE TABLE IF NOT EXISTS stored(
  id INTEGER PRIMARY KEY,
  utc_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  bytes INTEGER NOT NULL);
-- Every stored item trims the rows older than an hour and every stats call counts the last
-- ten minutes: without it both would read the whole hour each time.
CREATE INDEX IF NOT EXISTS stored_time ON stored(utc_ms);
CREATE TABLE IF NOT EXISTS prior(
  id INTEGER PRIMARY KEY,
  utc TEXT NOT NULL,
  code TEXT NOT NULL,
  bodies INTEGER NOT NULL,
  files INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ops(
  seq INTEGER PRIMARY KEY,
  op_id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'queued',
  attempted INTEGER NOT NULL DEFAULT 0,
  waiting INTEGER NOT NULL DEFAULT 0,
  not_before INTEGER NOT NULL DEFAULT 0,
  result TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS drafts(
  draft_id TEXT PRIMARY KEY,
  revision TEXT NOT NULL,
  summary TEXT NOT NULL,
  content TEXT,
  content_revision TEXT,
  seen INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS blobs(
  sha256 TEXT PRIMARY KEY,
  file TEXT NOT NULL,
  bytes INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blob_refs(
  ref TEXT PRIMARY KEY,
  message_id TEXT NOT NULL DEFAULT '',
  sha256 TEXT NOT NULL);
)sql");
    // Schema.h lists columns and indexes for this call; they need their tables to exist, so it
    // stays after the Exec.
    PrepareDeskBoxSchema(db);
    PrepareImageBoxSchema(db);
    PrepareWorkBoxSchema(db);
}

}  // namespace lorivan::store
