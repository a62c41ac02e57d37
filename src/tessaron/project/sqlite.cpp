/*
 * Wraps SQLite connections and prepared statements so that every failing call throws SqliteError
 * carrying SQLite's message. A Database comes from open_read_only or open_memory and prepares
 * Statements. Each Statement keeps a pointer back to its Database, so it reports failures through
 * the same Database::fail. A statement is bound, stepped until step returns false, then reset for
 * reuse. Destructors finalize statements and close connections, so objects dropped by an exception
 * release their handles.
 */
#include "tessaron/project/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace tessaron::project::sqlite {

// SQLite usually returns a handle even when the open fails. Wrapping it before the check lets fail
// read its message, and the destructor of out then closes it when fail throws.
Database Database::open_read_only(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  Database out(db);
  if (rc != SQLITE_OK) out.fail("cannot open the database");
  sqlite3_extended_result_codes(db, 1);
  return out;
}

Database Database::open_memory() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database out(db);
  if (rc != SQLITE_OK) out.fail("cannot create a database in memory");
  sqlite3_extended_result_codes(db, 1);
  return out;
}

// With no flags, sqlite3_serialize returns a fresh copy from SQLite's allocator. The bytes are
// copied into the string, and the image is released with sqlite3_free.
std::string Database::serialize() {
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(db_, "main", &size, 0);
  if (!image) throw SqliteError("cannot form the database's file image: out of memory");
  std::string out(reinterpret_cast<const char*>(image), static_cast<std::size_t>(size));
  sqlite3_free(image);
  return out;
}

// close_v2 defers the close while statements are still live instead of failing, which suits a
// destructor that must not throw.
Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

// sqlite3_close fails rather than closing, for instance while statements are live. The message is
// read before close_v2 hands the connection over, and db_ is cleared on both paths so the
// destructor closes nothing twice.
void Database::close() {
  if (!db_) return;
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    const std::string msg = error_message(errno);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(msg);
  }
  db_ = nullptr;
}

// A null db_ means the open could not allocate a connection at all. Any system reason found is
// appended in parentheses after SQLite's message.
std::string Database::error_message(int call_errno) const {
  if (!db_) return "out of memory";
  std::string msg = sqlite3_errmsg(db_);
  int sys = sqlite3_system_errno(db_);
  // SQLite records the system's reason only for some failures; for a
  // failed read or write the errno the failing call left is that reason.
  const int code = sqlite3_errcode(db_);
  if (sys == 0 && (code == SQLITE_IOERR || code == SQLITE_FULL || code == SQLITE_CANTOPEN)) {
    int file_errno = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_LAST_ERRNO, &file_errno) == SQLITE_OK && file_errno != 0) {
      sys = file_errno;
    } else {
      sys = call_errno;
    }
  }
  if (sys != 0) {
    msg += " (";
    msg += std::strerror(sys);
    msg += ')';
  }
  return msg;
}

// errno is copied first, because building the strings below may overwrite it.
void Database::fail(std::string_view what) const {
  const int call_errno = errno;
  std::string msg(what);
  msg += ": ";
  msg += error_message(call_errno);
  throw SqliteError(msg);
}

void Database::exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) fail("a statement failed");
}

// The length is passed explicitly, so sql need not end in a NUL. A partial handle is finalized
// before fail throws.
Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    fail("a statement failed");
  }
  return Statement(this, stmt);
}

std::int64_t Database::query_int(const std::string& sql) {
  Statement s = prepare(sql);
  if (!s.step()) throw SqliteError("no answer to " + sql);
  return s.column_int(0);
}

std::string Database::query_text(const std::string& sql) {
  Statement s = prepare(sql);
  if (!s.step()) throw SqliteError("no answer to " + sql);
  return s.column_text(0);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int i, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) db_->fail("cannot bind a value");
  return *this;
}

Statement& Statement::bind(int i, double v) {
  if (sqlite3_bind_double(stmt_, i, v) != SQLITE_OK) db_->fail("cannot bind a value");
  return *this;
}

Statement& Statement::bind_text(int i, std::string_view v) {
  if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    db_->fail("cannot bind a value");
  }
  return *this;
}

Statement& Statement::bind_blob(int i, std::string_view v) {
  // A zero-length BLOB still needs a non-null pointer, or SQLite stores NULL.
  static const char empty = 0;
  if (sqlite3_bind_blob64(stmt_, i, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    db_->fail("cannot bind a value");
  }
  return *this;
}

// Any result other than a row or done, such as a busy database or a constraint failure, throws.
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail("a statement failed");
}

// Rows are stepped and discarded. reset also clears the bindings, so every parameter must be bound
// again before the next run.
void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

// The text is fetched before its byte count, so the count is of that text. A NULL column gives an
// empty string.
std::string Statement::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// The view points into SQLite's own memory: copy it before the next step or reset, or before the
// statement ends.
std::string_view Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

}  // namespace tessaron::project::sqlite
