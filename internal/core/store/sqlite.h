// A thin owning layer over SQLite's C API: one connection, statements with bound parameters,
// rows and transactions. SQL text is always a constant of the caller; values only ever travel
// as bound parameters.
//
// One connection serves the whole process. `Conn` is exclusive use of it: every query waits for
// the one in progress, and a `Transaction` keeps the connection until it commits or rolls back,
// so code inside a transaction uses only that transaction. `Close` waits for the holder to let go
// and every later use fails with "database is closed".
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace core {

// The error of a query that found no row. NotFound() holds for it, also once wrapped.
base::Error NoRowsError();
bool IsNoRows(const base::Error& err);
// Whether the database could not be written for want of space, through an input or output error
// of the file system, or because another connection held its lock beyond the wait: a condition
// that may clear, unlike a refused statement. Such errors carry ENOSPC, EDQUOT, EIO or EBUSY,
// also once wrapped.
bool IsStorageFault(const base::Error& err);
// Whether that condition is another connection's lock (EBUSY): another program writing to the
// database.
bool IsDatabaseLocked(const base::Error& err);

class Database;

// One column value copied out of a row.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

struct Row {
  std::vector<SqlValue> cols;
  bool Null(size_t i) const { return i >= cols.size() || std::holds_alternative<std::monostate>(cols[i]); }
  // Integers as they are, reals truncated, texts parsed; 0 for NULL.
  int64_t Int(size_t i) const;
  // Texts as they are, numbers written out; empty for NULL.
  std::string Text(size_t i) const;
};

// A prepared statement with its parameters bound. It belongs to the Conn that made it and must
// not outlive it, nor the commit or rollback of its transaction.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Steps to the next row: true when a row is there, false at the end.
  base::Result<bool> Next();
  // Steps to the end, ignoring rows.
  base::Status Run();

  int Columns() const;
  bool Null(int i) const;
  int64_t Int(int i) const;
  double Real(int i) const;
  // Valid until the next step.
  std::string_view Text(int i) const;
  Row Copy() const;

 private:
  friend class Conn;
  Statement(Database* db, sqlite3_stmt* stmt, bool* in_use) : db_(db), stmt_(stmt), in_use_(in_use) {}

  void Bind(int i, std::nullptr_t);
  void Bind(int i, int64_t v);
  void Bind(int i, int v) { Bind(i, static_cast<int64_t>(v)); }
  void Bind(int i, bool v) { Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  void Bind(int i, double v);
  void Bind(int i, std::string_view v);
  void Bind(int i, const std::string& v) { Bind(i, std::string_view(v)); }
  void Bind(int i, const char* v) { Bind(i, std::string_view(v)); }
  template <class T>
  void Bind(int i, const std::optional<T>& v) {
    if (v) {
      Bind(i, *v);
    } else {
      Bind(i, nullptr);
    }
  }
  base::Status BindStatus() const;

  Database* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the statement cache's mark; null for a statement of its own
  int bind_error_ = 0;
};

// Exclusive use of the connection for as long as it lives.
class Conn {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  virtual ~Conn() = default;

  // Prepares one statement and binds args to its parameters ?1, ?2, ... in order.
  template <class... A>
  base::Result<Statement> Query(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return st;
    int i = 0;
    (st->Bind(++i, args), ...);
    if (auto ok = st->BindStatus(); !ok) return std::unexpected(ok.error());
    return st;
  }

  // Runs one statement to its end and returns the number of rows it changed.
  template <class... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... args) {
    auto st = Query(sql, args...);
    if (!st) return std::unexpected(st.error());
    if (auto ok = st->Run(); !ok) return std::unexpected(ok.error());
    return Changes();
  }

  // The first row of a query, or NoRowsError.
  template <class... A>
  base::Result<Row> QueryRow(std::string_view sql, const A&... args) {
    auto st = Query(sql, args...);
    if (!st) return std::unexpected(st.error());
    auto has = st->Next();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::unexpected(NoRowsError());
    return st->Copy();
  }

  // Every row of a query.
  template <class... A>
  base::Result<std::vector<Row>> QueryAll(std::string_view sql, const A&... args) {
    auto st = Query(sql, args...);
    if (!st) return std::unexpected(st.error());
    std::vector<Row> rows;
    for (;;) {
      auto has = st->Next();
      if (!has) return std::unexpected(has.error());
      if (!*has) return rows;
      rows.push_back(st->Copy());
    }
  }

  // Runs a script of statements that take no parameters.
  base::Status ExecScript(std::string_view sql);
  int64_t Changes() const;
  // Sets how long a statement waits for a lock that another connection holds, and returns the
  // wait it replaces.
  std::chrono::milliseconds SetBusyTimeout(std::chrono::milliseconds wait);

 protected:
  friend class Database;
  Conn(std::unique_lock<std::mutex> lock, Database* db) : lock_(std::move(lock)), db_(db) {}
  base::Result<Statement> Prepare(std::string_view sql);

  std::unique_lock<std::mutex> lock_;
  Database* db_;
};

// A transaction on the connection: rolled back when it goes out of scope without Commit.
class Transaction : public Conn {
 public:
  Transaction(Transaction&& o) noexcept : Conn(std::move(o)), open_(o.open_) { o.open_ = false; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override { Rollback(); }

  // Commits; a failed commit leaves nothing of the transaction behind. Both hand the connection
  // back: the transaction can't be used afterwards.
  base::Status Commit();
  void Rollback();
  // False once SQLite has ended the transaction by itself, as it may after a statement failed
  // for want of space: later statements would otherwise each commit on their own.
  bool Active() const;

  // A value derived from what the transaction read, kept by name for its later statements, so
  // that each event of a batch does not read and parse it again: nothing else writes while the
  // transaction lasts, since its connection is the process's only one. Null until remembered.
  template <class T>
  const T* Recalled(std::string_view name) const {
    const auto it = memo_.find(name);
    return it == memo_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  const T& Remember(std::string_view name, T value) {
    return std::any_cast<const T&>(memo_.insert_or_assign(std::string(name), std::move(value)).first->second);
  }

 private:
  friend class Database;
  explicit Transaction(Conn conn) : Conn(std::move(conn)), open_(true) {}
  bool open_;
  std::map<std::string, std::any, std::less<>> memo_;
};

class Database {
 public:
  // Opens (creating when missing) the database file.
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the connection; fails once the database is closed.
  base::Result<Conn> Acquire();
  // Waits for the connection and begins a transaction that takes the write lock at once. While
  // another connection holds that lock, the start waits for it as long as the busy timeout, or
  // lock_wait when given.
  base::Result<Transaction> Begin(std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
  // Waits for the connection and begins a transaction for reading: its statements all see the
  // database as it was at the first of them, whatever other connections commit meanwhile.
  base::Result<Transaction> BeginRead();
  // Waits for the statement or transaction in progress, then closes. Later calls do nothing.
  void Close();
  // Whether closing checkpoints the write-ahead log into the database file (the default).
  void CheckpointOnClose(bool on);
  // Waits for the connection and hands the pages of its cache that no statement holds back to
  // the allocator; they are read again from the file when needed.
  void ReleaseMemory();

  // One statement on its own, for single-statement readers and writers.
  template <class... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... args) {
    auto c = Acquire();
    if (!c) return std::unexpected(c.error());
    return c->Exec(sql, args...);
  }
  template <class... A>
  base::Result<Row> QueryRow(std::string_view sql, const A&... args) {
    auto c = Acquire();
    if (!c) return std::unexpected(c.error());
    return c->QueryRow(sql, args...);
  }
  template <class... A>
  base::Result<std::vector<Row>> QueryAll(std::string_view sql, const A&... args) {
    auto c = Acquire();
    if (!c) return std::unexpected(c.error());
    return c->QueryAll(sql, args...);
  }

 private:
  friend class Conn;
  friend class Statement;
  friend class Transaction;
  explicit Database(sqlite3* handle) : handle_(handle) {}
  base::Result<Transaction> BeginWith(const char* statement, std::optional<std::chrono::milliseconds> wait);
  base::Error LastError(std::string_view context = {}) const;

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  std::mutex mu_;  // held by the one Conn alive
  sqlite3* handle_;
  std::unordered_map<std::string, Cached> cache_;
};

}  // namespace core
