#include "core/store/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace core {
namespace {

constexpr char kNoRows[] = "no rows in result set";
constexpr char kClosed[] = "database is closed";

}  // namespace

base::Error NoRowsError() { return base::Error(kNoRows, ENOENT); }

bool IsNoRows(const base::Error& err) {
  const std::string_view m = err.Message();
  return err.NotFound() && m.ends_with(kNoRows);
}

bool IsStorageFault(const base::Error& err) {
  return err.Sys() == ENOSPC || err.Sys() == EDQUOT || err.Sys() == EIO || IsDatabaseLocked(err);
}

bool IsDatabaseLocked(const base::Error& err) { return err.Sys() == EBUSY; }

int64_t Row::Int(size_t i) const {
  if (i >= cols.size()) return 0;
  if (auto* v = std::get_if<int64_t>(&cols[i])) return *v;
  if (auto* v = std::get_if<double>(&cols[i])) return static_cast<int64_t>(*v);
  if (auto* v = std::get_if<std::string>(&cols[i])) {
    int64_t out = 0;
    std::from_chars(v->data(), v->data() + v->size(), out);
    return out;
  }
  return 0;
}

std::string Row::Text(size_t i) const {
  if (i >= cols.size()) return {};
  if (auto* v = std::get_if<std::string>(&cols[i])) return *v;
  if (auto* v = std::get_if<int64_t>(&cols[i])) return std::to_string(*v);
  if (auto* v = std::get_if<double>(&cols[i])) return fmt::format("{}", *v);
  return {};
}

// Statement

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), in_use_(o.in_use_), bind_error_(o.bind_error_) {
  o.stmt_ = nullptr;
  o.in_use_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::Bind(int i, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, i); rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
}
void Statement::Bind(int i, int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, i, v); rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
}
void Statement::Bind(int i, double v) {
  if (int rc = sqlite3_bind_double(stmt_, i, v); rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
}
void Statement::Bind(int i, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
}

base::Status Statement::BindStatus() const {
  if (bind_error_ == 0) return {};
  return base::Failf("binding parameters: {}", sqlite3_errstr(bind_error_));
}

base::Result<bool> Statement::Next() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->LastError());
}

base::Status Statement::Run() {
  for (;;) {
    auto has = Next();
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};
  }
}

int Statement::Columns() const { return sqlite3_column_count(stmt_); }
bool Statement::Null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t Statement::Int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::Real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string_view Statement::Text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Row Statement::Copy() const {
  Row row;
  const int n = Columns();
  row.cols.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: row.cols.emplace_back(Int(i)); break;
      case SQLITE_FLOAT: row.cols.emplace_back(Real(i)); break;
      case SQLITE_NULL: row.cols.emplace_back(std::monostate{}); break;
      default: row.cols.emplace_back(std::string(Text(i))); break;
    }
  }
  return row;
}

// Conn

base::Result<Statement> Conn::Prepare(std::string_view sql) {
  if (!lock_.owns_lock()) return base::Fail("transaction is already finished");
  auto [it, inserted] = db_->cache_.try_emplace(std::string(sql));
  Database::Cached& entry = it->second;
  if (!entry.stmt) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_->handle_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      db_->cache_.erase(it);
      return std::unexpected(db_->LastError());
    }
    entry.stmt = stmt;
  }
  if (!entry.in_use) {
    entry.in_use = true;
    return Statement(db_, entry.stmt, &entry.in_use);
  }
  // The same text is being stepped further up the stack: this use gets a statement of its own.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_->handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(db_->LastError());
  }
  return Statement(db_, stmt, nullptr);
}

base::Status Conn::ExecScript(std::string_view sql) {
  if (!lock_.owns_lock()) return base::Fail("transaction is already finished");
  const std::string text(sql);
  if (sqlite3_exec(db_->handle_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(db_->LastError());
  }
  return {};
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_->handle_); }

std::chrono::milliseconds Conn::SetBusyTimeout(std::chrono::milliseconds wait) {
  // SQLite tells the wait in force only through the pragma.
  const auto was = QueryRow("PRAGMA busy_timeout");
  sqlite3_busy_timeout(db_->handle_, static_cast<int>(wait.count()));
  return std::chrono::milliseconds(was ? was->Int(0) : 0);
}

// Transaction

base::Status Transaction::Commit() {
  if (!open_) return base::Fail("transaction is already finished");
  open_ = false;
  base::Status out;
  if (sqlite3_exec(db_->handle_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    out = std::unexpected(db_->LastError("commit"));
    if (!sqlite3_get_autocommit(db_->handle_)) sqlite3_exec(db_->handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  lock_.unlock();
  return out;
}

bool Transaction::Active() const { return open_ && !sqlite3_get_autocommit(db_->handle_); }

void Transaction::Rollback() {
  if (!open_) return;
  open_ = false;
  // A failed statement may already have ended the transaction.
  if (!sqlite3_get_autocommit(db_->handle_)) sqlite3_exec(db_->handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  lock_.unlock();
}

// Database

base::Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return base::Fail(std::move(msg));
  }
  return std::unique_ptr<Database>(new Database(handle));
}

Database::~Database() { Close(); }

base::Result<Conn> Database::Acquire() {
  std::unique_lock lock(mu_);
  if (!handle_) return base::Fail(kClosed);
  return Conn(std::move(lock), this);
}

base::Result<Transaction> Database::Begin(std::optional<std::chrono::milliseconds> lock_wait) {
  return BeginWith("BEGIN IMMEDIATE", lock_wait);
}

base::Result<Transaction> Database::BeginRead() { return BeginWith("BEGIN DEFERRED", std::nullopt); }

base::Result<Transaction> Database::BeginWith(const char* statement, std::optional<std::chrono::milliseconds> wait) {
  // A lock that another program holds is waited for between tries, with the connection let go
  // meanwhile: the busy timeout would wait with it held, and every read of this process, the
  // status reply's among them, would wait as long behind each writer.
  using std::chrono::milliseconds;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (milliseconds pause(1);; pause = std::min(pause * 2, milliseconds(50))) {
    milliseconds busy;
    std::optional<base::Error> err;
    {
      auto conn = Acquire();
      if (!conn) return std::unexpected(conn.error());
      busy = conn->SetBusyTimeout(milliseconds(0));
      const int rc = sqlite3_exec(handle_, statement, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) err = LastError("begin transaction");
      conn->SetBusyTimeout(busy);
      if (!err) return Transaction(std::move(*conn));
    }
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) deadline = now + wait.value_or(busy);
    if (!IsDatabaseLocked(*err) || now >= *deadline) return std::unexpected(std::move(*err));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *deadline - now));
  }
}

void Database::Close() {
  std::lock_guard lock(mu_);
  if (!handle_) return;
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

void Database::CheckpointOnClose(bool on) {
  std::lock_guard lock(mu_);
  if (handle_) sqlite3_db_config(handle_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
}

void Database::ReleaseMemory() {
  std::lock_guard lock(mu_);
  if (handle_) sqlite3_db_release_memory(handle_);
}

base::Error Database::LastError(std::string_view context) const {
  std::string msg = sqlite3_errmsg(handle_);
  if (!context.empty()) msg = fmt::format("{}: {}", context, msg);
  // The system's reason stays with a write that the file system refused, and a lock that another
  // connection holds is told apart from a refused statement.
  int sys = 0;
  const int primary = sqlite3_extended_errcode(handle_) & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    sys = EBUSY;
  } else if (primary == SQLITE_FULL) {
    sys = ENOSPC;
  } else if (primary == SQLITE_IOERR) {
    const int cause = sqlite3_system_errno(handle_);
    sys = cause == ENOSPC || cause == EDQUOT ? cause : EIO;
  }
  return base::Error(std::move(msg), sys);
}

}  // namespace core
