#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/notify/notify.h"
#include "core/scan/scan.h"
#include "core/store/store_fixture.h"

namespace core {
namespace {

int Backups(const std::string& dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("before-risk-guidance-")) {
      struct stat st {};
      EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ++n;
    }
  }
  return n;
}

Event LegacyDiscovery(int port, const std::string& hint) {
  Event e;
  e.origin = "discovery";
  e.kind = "port-open";
  e.severity = "info";
  e.sourceIp = "192.168.1.20";
  e.destination = "192.168.1.20:" + std::to_string(port);
  e.summary = "Open port";
  e.evidence = "Port-based service hint: " + hint + "\nObservation: first discovered open";
  return e;
}


class ScanStoreTest : public OpenedStoreFixture {
 protected:
  void AddJob(const std::string& id, int64_t atMs, const std::string& state, int hostBytes = 0) {
    auto db = Sql();
    const std::string data = R"({"id":")" + id + R"(","state":")" + state + R"(","phase":"Scanning"})";
    ASSERT_TRUE(db->Exec("INSERT INTO scan_jobs(id,at,state,data) VALUES(?,?,?,?)", id, atMs, state, data));
    if (hostBytes > 0) {
      ASSERT_TRUE(db->Exec("INSERT INTO scan_hosts(job,ip,mac,data) VALUES(?,?,?,?)", id, "192.168.1.2", "",
                           std::string(hostBytes, 'x')));
    }
  }
};

TEST_F(ScanStoreTest, MigrationRewritesDiscoveryRecordsOnce) {
  // Records of a release without exposure records.
  ASSERT_TRUE(store_->Record(LegacyDiscovery(23, "Telnet")));
  ASSERT_TRUE(store_->Record(LegacyDiscovery(80, "HTTP")));
  Event decoy;
  decoy.kind = "connection";
  decoy.severity = "low";
  decoy.sourceIp = "192.168.1.30";
  ASSERT_TRUE(store_->Record(decoy));
  Open(AddScanHooks({}));
  EXPECT_EQ(Backups(dir_), 1);
  EXPECT_EQ(Count("SELECT value FROM settings WHERE key='risk-guidance-version'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE json_extract(data,'$.exposure.change')='new'"), 2);
  auto incidents = store_->Incidents(10, 0, "", "");
  ASSERT_TRUE(incidents);
  const Incident* found = nullptr;
  for (const auto& i : *incidents) {
    if (i.origin == "discovery") found = &i;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->exposedPorts, (std::vector<int64_t>{23, 80}));
  ASSERT_EQ(found->exposedServices.size(), 2u);
  EXPECT_EQ(found->exposedServices[0].service, "Telnet");
  EXPECT_EQ(found->exposedServices[0].observations, 1);
  EXPECT_EQ(found->risk->id, "telnet");
  EXPECT_EQ(found->summary, "2 open ports detected");
  EXPECT_EQ(found->recommendation.title, "Secure services that need attention");
  // The stored incident holds the rewrite too, not only the read.
  EXPECT_EQ(Count("SELECT count(*) FROM incidents WHERE json_array_length(data,'$.exposedServices')=2"), 1);

  Open(AddScanHooks({}));  // version 2: no backup, no rewrite
  EXPECT_EQ(Backups(dir_), 1);
}

TEST_F(ScanStoreTest, MigrationWithoutDiscoveryEventsMakesNoBackup) {
  Open(AddScanHooks({}));
  EXPECT_EQ(Backups(dir_), 0);
  EXPECT_EQ(Count("SELECT value FROM settings WHERE key='risk-guidance-version'"), 2);
}

TEST_F(ScanStoreTest, AFailedMigrationFailsTheOpening) {
  ASSERT_TRUE(store_->Record(LegacyDiscovery(23, "Telnet")));
  ASSERT_TRUE(Sql()->Exec("UPDATE events SET data=json_set(data,'$.severity',json('[1]'))"));
  store_.reset();
  auto failed = OpenStore(dir_, AddScanHooks({}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(Backups(dir_), 1);
  store_ = std::move(*OpenStore(dir_));
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE key='risk-guidance-version'"), 0);
}

TEST_F(ScanStoreTest, ADecoyNotificationCarriesTheCatalogsGuidance) {
  Open(AddScanHooks({}));
  Event e;
  e.kind = "authentication";
  e.detection = "access.authentication";
  e.severity = "medium";
  e.sourceIp = "192.168.1.30";
  e.moduleId = "ssh";
  e.summary = "Sign-in attempt";
  auto recorded = store_->Record(e);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  const std::string text = IncidentNotificationText(recorded->incident);
  EXPECT_NE(text.find("\nRecommended action: Investigate and stop unexpected access\nCheck whether you or someone you "
                      "trust initiated this connection"),
            std::string::npos)
      << text;
  auto detail = store_->Incident(recorded->incident.id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->events.at(0).recommendation.steps.size(), 3u);
}

TEST_F(ScanStoreTest, PruneScansKeepsHistoryBounded) {
  const int64_t now = base::Now().UnixMilli();
  const int64_t day = 86'400'000;
  AddJob("old", now - 40 * day, "completed");
  AddJob("old-running", now - 40 * day, "running");
  for (int i = 0; i < 21; ++i) AddJob("j" + std::to_string(i), now - 1000 * (30 - i), "completed");
  PruneScans(*store_, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE id='old'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE id='old-running'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE id='j0'"), 0);  // the 21st newest
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE state!='running'"), 20);

  // Host data above 64 MiB: the oldest finished jobs go, with their hosts.
  AddJob("big1", now - 500, "completed", 40 << 20);
  AddJob("big2", now - 400, "completed", 30 << 20);
  PruneScans(*store_, 7);
  EXPECT_LE(Count("SELECT COALESCE(sum(length(CAST(data AS BLOB))),0) FROM scan_hosts"), 67'108'864);
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE id='big1'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE id='big2'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE id='old-running'"), 1);
}

TEST_F(ScanStoreTest, TheStoresPruneRunsScanPruning) {
  Open(AddScanHooks({}));
  AddJob("old", base::Now().UnixMilli() - 40LL * 86'400'000, "completed");
  store_->Prune(store_->Config());
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs"), 0);
}

}  // namespace
}  // namespace core
