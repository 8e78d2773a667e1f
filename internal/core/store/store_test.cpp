#include "core/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/strings.h"
#include "core/store/store_fixture.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// The answer of Debian's sqlite3 tool to one statement.
std::string Sqlite3(const std::string& db, const std::string& sql) {
  auto out = base::RunCommand({"sqlite3", db, sql}, std::chrono::seconds(10), 1 << 20);
  EXPECT_TRUE(out && out->status.Success()) << sql;
  if (!out) return {};
  return std::string(base::TrimSpace(out->out));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("before-")) out.push_back(e.path().filename().string());
  }
  return out;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

using OpenStoreTest = StoreFixture;

TEST_F(OpenStoreTest, FreshDirectoryGetsTheWholeSchema) {
  const std::string data = dir_ + "/nested/data";
  auto store = OpenStore("  " + data + "  ");
  ASSERT_TRUE(store) << store.error().Message();
  const std::string db = data + "/brellow.db";
  EXPECT_EQ(Mode(data), 0700u);
  for (const char* file : {"/brellow.db", "/brellow.db-wal", "/brellow.db-shm"}) EXPECT_EQ(Mode(data + file), 0600u) << file;

  // Checked while the store is open, through the real tool.
  EXPECT_EQ(Sqlite3(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"),
            "deliveries devices event_secrets events evidence_usage incidents inventory_changes inventory_devices "
            "inventory_services pending_discoveries scan_hosts scan_jobs settings sharing_outbox sharing_sources updates");
  EXPECT_EQ(Sqlite3(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name)"),
            "evidence_delete evidence_insert evidence_update");
  EXPECT_EQ(Sqlite3(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type='index' "
                        "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "delivery_next device_ip event_export event_incident event_time incident_mac incident_source incident_time "
            "inventory_address inventory_change_time inventory_network inventory_service_time scan_host_ip scan_host_mac "
            "scan_time secret_event sharing_due sharing_source_event");
  EXPECT_EQ(Sqlite3(db, "PRAGMA user_version"), "1");
  EXPECT_EQ(Sqlite3(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Sqlite3(db, "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(Sqlite3(db, "SELECT id || ':' || bytes FROM evidence_usage"), "1:0");
  EXPECT_TRUE(Backups(data).empty());

  // A second open changes nothing and writes no backup.
  (*store)->Close();
  std::string key;
  {
    auto again = OpenStore(data);
    ASSERT_TRUE(again) << again.error().Message();
    // Nor does it write, so that it opens on a disk without room: its log stays empty.
    EXPECT_EQ(fs::file_size(data + "/brellow.db-wal"), 0u);
    ASSERT_TRUE((*again)->Get("secret-fingerprint-key-v1", key));
  }
  EXPECT_TRUE(Backups(data).empty());
  auto third = OpenStore(data);
  ASSERT_TRUE(third);
  std::string same;
  ASSERT_TRUE((*third)->Get("secret-fingerprint-key-v1", same));
  EXPECT_EQ(same, key);
  EXPECT_EQ(key.size(), 44u);
}

TEST_F(OpenStoreTest, RefusesBadDirectoriesAndNewerData) {
  auto blank = OpenStore(" \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "application data directory is required");

  const std::string db = dir_ + "/brellow.db";
  Sqlite3(db, "PRAGMA journal_mode=WAL; CREATE TABLE future(x); INSERT INTO future VALUES(1); PRAGMA user_version=2");
  const std::string before = ReadBytes(db);
  auto newer = OpenStore(dir_);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Message(), "this data needs a newer Vellastone application; no changes were made");
  EXPECT_EQ(ReadBytes(db), before);
  EXPECT_EQ(Sqlite3(db, "PRAGMA user_version"), "2");
  EXPECT_TRUE(Backups(dir_).empty());
}

TEST_F(OpenStoreTest, PreVersionedDataIsBackedUpOnceBeforeTheUpgrade) {
  const std::string db = dir_ + "/brellow.db";
  Sqlite3(db, "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL); "
              "INSERT INTO settings VALUES('kept', '\"yes\"')");
  auto store = OpenStore(dir_);
  ASSERT_TRUE(store) << store.error().Message();
  const auto backups = Backups(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].starts_with("before-migration-")) << backups[0];
  EXPECT_EQ(backups[0].size(), std::string("before-migration-20260102-030405.db").size());
  const std::string backup = dir_ + "/" + backups[0];
  EXPECT_EQ(Mode(backup), 0600u);
  // The copy is the data as it was: no schema version, only the old table.
  EXPECT_EQ(Sqlite3(backup, "PRAGMA user_version"), "0");
  EXPECT_EQ(Sqlite3(backup, "SELECT count(*) FROM sqlite_master WHERE type='table'"), "1");
  std::string kept;
  ASSERT_TRUE((*store)->Get("kept", kept));
  EXPECT_EQ(kept, "yes");
  // An older file keeps its vacuum mode.
  EXPECT_EQ(Sqlite3(db, "PRAGMA auto_vacuum"), "0");
}

TEST_F(OpenStoreTest, SecretKeyOfTheWrongLengthStopsTheOpen) {
  {
    auto store = OpenStore(dir_);
    ASSERT_TRUE(store);
    // 31 bytes in standard Base64.
    ASSERT_TRUE((*store)->Set("secret-fingerprint-key-v1", std::string("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==")));
  }
  auto reopened = OpenStore(dir_);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().Message(), "invalid secret fingerprint key; restore the data backup");
}

TEST_F(OpenStoreTest, OneTimeMigrationsRewriteLevelsAndTargets) {
  {
    auto store = OpenStore(dir_);
    ASSERT_TRUE(store);
    auto sql = Sql();
    Database& db = *sql;
    const char* rows[] = {
        R"(INSERT INTO events(id, incident, at, data) VALUES
           ('e1', 'i1', 1, '{"id":"e1","moduleId":"web","destination":"10.0.0.2:8080","kind":"connection","severity":"info"}'),
           ('e2', 'i2', 2, '{"id":"e2","origin":"discovery","kind":"port-open","severity":"low"}'),
           ('e3', 'i1', 3, '{"id":"e3","moduleId":"web","destination":"10.0.0.2:8080","kind":"command","severity":"medium"}'))",
        R"(INSERT INTO incidents(id, source, mac, updated, synthetic, data) VALUES
           ('i1', '10.0.0.9', '', 3, 0, '{"id":"i1","severity":"info","status":"new"}'),
           ('i2', '10.0.0.9', '', 2, 0, '{"id":"i2","origin":"discovery","severity":"low","status":"new"}'))",
        R"(INSERT INTO deliveries(id, incident, channel, next, state, data) VALUES
           ('d1', 'i2', 'c', 0, 'pending', '{"severity":"low","id":"d1","payload":"Varrowe · LOW: open port"}'),
           ('d2', 'i1', 'c', 0, 'pending', '{"severity":"info","id":"d2"}'),
           ('d3', 'i2', 'c', 0, 'sent', '{"severity":"low","id":"d3"}'))",
        "DELETE FROM settings WHERE key IN ('discovery-info-v1', 'incident-targets-v1')",
    };
    for (const char* sql : rows) ASSERT_TRUE(db.Exec(sql)) << sql;
  }
  auto failing = OpenStore(dir_, {.migrateRiskGuidance = [](Store&) -> base::Status { return base::Fail("guidance failed"); }});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "guidance failed");
  ASSERT_EQ(Backups(dir_).size(), 1u);

  int guidance = 0;
  auto store = OpenStore(dir_, {.migrateRiskGuidance = [&](Store&) -> base::Status {
    ++guidance;
    return {};
  }});
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(guidance, 1);
  const std::string db = dir_ + "/brellow.db";
  EXPECT_EQ(Sqlite3(db, "SELECT group_concat(id || '=' || json_extract(data, '$.severity') || "
                        "coalesce(':' || json_extract(data, '$.detection'), ''), ' ') FROM (SELECT * FROM events ORDER BY id)"),
            "e1=low e2=info:inventory.port-open e3=medium");
  EXPECT_EQ(Sqlite3(db, "SELECT group_concat(id || '=' || json_extract(data, '$.severity'), ' ') FROM "
                        "(SELECT * FROM incidents ORDER BY id)"),
            "i1=low i2=info");
  EXPECT_EQ(Sqlite3(db, "SELECT group_concat(id || '=' || json_extract(data, '$.severity') || "
                        "coalesce(':' || json_extract(data, '$.payload'), ''), ' ') FROM (SELECT * FROM deliveries ORDER BY id)"),
            "d1=info:Varrowe · INFO: open port d2=low d3=low");
  EXPECT_EQ(Sqlite3(db, "SELECT json_extract(data, '$.targets') FROM incidents WHERE id='i1'"),
            R"([{"moduleId":"web","port":8080}])");
  EXPECT_EQ(Sqlite3(db, "SELECT json_type(data, '$.targets') IS NULL FROM incidents WHERE id='i2'"), "1");
  EXPECT_EQ(Sqlite3(db, "SELECT group_concat(key || '=' || value, ' ') FROM (SELECT * FROM settings WHERE key IN "
                        "('discovery-info-v1', 'incident-targets-v1') ORDER BY key)"),
            "discovery-info-v1=true incident-targets-v1=done");
  EXPECT_EQ(Sqlite3(db, "SELECT (SELECT bytes FROM evidence_usage) = (SELECT sum(length(CAST(data AS BLOB)) + "
                        "length(CAST(raw AS BLOB))) FROM events)"),
            "1");
  const auto backups = Backups(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].starts_with("before-alert-levels-")) << backups[0];
  EXPECT_EQ(Mode(dir_ + "/" + backups[0]), 0600u);
  EXPECT_EQ(Sqlite3(dir_ + "/" + backups[0], "SELECT json_extract(data, '$.severity') FROM events WHERE id='e1'"), "info");
}

TEST_F(OpenStoreTest, SettingsGetAndSet) {
  auto store = OpenStore(dir_);
  ASSERT_TRUE(store);
  std::vector<int64_t> out;
  auto missing = (*store)->Get("absent", out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));

  ASSERT_TRUE((*store)->Set("numbers", std::vector<int64_t>{1, 2}));
  ASSERT_TRUE((*store)->Set("numbers", std::vector<int64_t>{3}));
  ASSERT_TRUE((*store)->Get("numbers", out));
  EXPECT_EQ(out, std::vector<int64_t>{3});
  std::string wrong;
  EXPECT_FALSE((*store)->Get("numbers", wrong));
}

}  // namespace
}  // namespace core
