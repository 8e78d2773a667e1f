#include "core/store/sqlite.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace core {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-sqlite-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto db = Database::Open(dir_ + "/t.db");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER, r REAL)"));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, ValuesTravelAsParameters) {
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES(?, ?, ?)", hostile, int64_t{7}, 1.5));
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES(?, ?, ?)", "plain", nullptr, nullptr));
  auto row = db_->QueryRow("SELECT k, n, r FROM t WHERE k=?", hostile);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), hostile);
  EXPECT_EQ(row->Int(1), 7);
  EXPECT_EQ(row->Text(2), "1.5");
  auto nulls = db_->QueryRow("SELECT n, r FROM t WHERE k='plain'");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Null(0));
  EXPECT_EQ(nulls->Int(1), 0);

  auto missing = db_->QueryRow("SELECT k FROM t WHERE k='none'");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_TRUE(IsNoRows(missing.error().Wrap("read")));

  auto bad = db_->Exec("INSERT INTO nowhere VALUES(1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such table: nowhere");
  EXPECT_FALSE(IsNoRows(bad.error()));
}

TEST_F(DatabaseTest, CachedStatementsServeNestedQueries) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->Exec("INSERT INTO t(k, n) VALUES(?, ?)", std::to_string(i), i));
  auto c = db_->Acquire();
  ASSERT_TRUE(c);
  auto outer = c->Query("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(outer);
  int64_t sum = 0;
  while (*outer->Next()) {
    // The same text while the outer statement is still stepping.
    auto inner = c->QueryRow("SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(inner);
    sum += outer->Int(0) + inner->Int(0);
  }
  EXPECT_EQ(sum, 3);
}

TEST_F(DatabaseTest, TransactionsCommitOrLeaveNothing) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t(k) VALUES('rolled')"));
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t(k) VALUES('kept')"));
    EXPECT_FALSE(tx->Exec("INSERT INTO t(k) VALUES('kept')"));
    ASSERT_TRUE(tx->Commit());
    // The connection is free again while the finished transaction is still in scope.
    EXPECT_TRUE(db_->QueryRow("SELECT 1"));
    auto late = tx->Exec("INSERT INTO t(k) VALUES('late')");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "transaction is already finished");
  }
  auto rows = db_->QueryAll("SELECT k FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), "kept");
}

TEST_F(DatabaseTest, CloseWaitsForTheHolderAndRefusesLaterUse) {
  std::atomic<bool> holding = false, closed = false;
  std::thread holder([&] {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    holding = true;
    ASSERT_TRUE(tx->Exec("INSERT INTO t(k) VALUES('before close')"));
    usleep(100'000);
    EXPECT_FALSE(closed);
    ASSERT_TRUE(tx->Commit());
  });
  while (!holding) usleep(1000);
  db_->Close();
  closed = true;
  holder.join();
  auto after = db_->QueryRow("SELECT count(*) FROM t");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "database is closed");
  EXPECT_FALSE(db_->Begin());
  db_->Close();

  auto reopened = Database::Open(dir_ + "/t.db");
  ASSERT_TRUE(reopened);
  auto count = (*reopened)->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int(0), 1);
}

}  // namespace
}  // namespace core
