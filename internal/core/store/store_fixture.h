// Test fixtures: a private temporary data directory, and a store opened in it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/file.h"
#include "core/store/store.h"

namespace core {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-store-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A connection of the test's own to the store's database file, as another program would open
  // it: tests look at and prepare the rows through it, never through the store's handle.
  std::unique_ptr<Database> Sql() {
    auto db = Database::Open(base::JoinPath(dir_, "brellow.db"));
    if (!db) {
      ADD_FAILURE() << db.error().Message();
      std::abort();
    }
    auto c = (*db)->Acquire();
    EXPECT_TRUE(c && c->ExecScript("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;"));
    return std::move(*db);
  }
  std::string dir_;
};

class OpenedStoreFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Open();
  }
  void TearDown() override {
    store_.reset();
    StoreFixture::TearDown();
  }
  // Opens the store again, with these hooks.
  void Open(StoreHooks hooks = {}) {
    store_.reset();
    auto s = OpenStore(dir_, std::move(hooks));
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  int64_t Count(const std::string& sql) {
    auto row = Sql()->QueryRow(sql);
    EXPECT_TRUE(row) << sql;
    return row ? row->Int(0) : -1;
  }
  // The usage row against the sum that it stands for.
  void ExpectUsageExact() {
    EXPECT_EQ(Count("SELECT bytes FROM evidence_usage WHERE id=1"),
              Count("SELECT coalesce(sum(length(CAST(data AS BLOB)) + length(CAST(raw AS BLOB))), 0) FROM events"));
  }

  std::unique_ptr<Store> store_;
};

}  // namespace core
