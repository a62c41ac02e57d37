// Small owning wrappers of SQLite's C API for the project files.
//
// A Database owns one connection and a Statement one prepared statement;
// both release what they own when they go out of scope, so an exception
// half-way through a save or an open leaks nothing. Every failed call
// throws SqliteError with SQLite's message and, for a failed read or write
// of the file, the system's reason (errno) behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tessaron::project::sqlite {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Statement;

class Database {
 public:
  /// Opens `path` read-only.
  static Database open_read_only(const std::string& path);
  /// A new database held in memory.
  static Database open_memory();

  Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();

  /// Runs one or more statements that return nothing of interest.
  void exec(const std::string& sql);
  [[nodiscard]] Statement prepare(std::string_view sql);
  /// The first column of the first row of a query (a PRAGMA), as integer or text.
  [[nodiscard]] std::int64_t query_int(const std::string& sql);
  [[nodiscard]] std::string query_text(const std::string& sql);
  /// The database's file image (of an in-memory database: what a file of it holds).
  [[nodiscard]] std::string serialize();
  /// Closes the connection, reporting a failure to finish writing.
  void close();

  /// SQLite's message for the latest failure, with the system's reason
  /// (`call_errno`: errno right after the failing call).
  [[nodiscard]] std::string error_message(int call_errno) const;
  [[noreturn]] void fail(std::string_view what) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1; texts and BLOBs are copied by SQLite.
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, double v);
  Statement& bind_text(int i, std::string_view v);
  Statement& bind_blob(int i, std::string_view v);

  /// Runs the statement one step: true when a row is ready.
  bool step();
  /// Runs a statement that returns no rows, then makes it ready to run again.
  void run();
  void reset();

  // Columns are numbered from 0.
  [[nodiscard]] bool is_null(int col) const;
  [[nodiscard]] std::int64_t column_int(int col) const;
  [[nodiscard]] std::string column_text(int col) const;
  /// The bytes of a BLOB (or text) column; valid until the next step.
  [[nodiscard]] std::string_view column_blob(int col) const;

 private:
  friend class Database;
  Statement(const Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  const Database* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace tessaron::project::sqlite
