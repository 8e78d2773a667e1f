#include "core/service/service.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace core {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-svc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto store = OpenStore(dir_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  Service& Make() {
    auto s = Service::NewServiceWithEngineWorker(*store_, "/nonexistent/vellastone-engine-worker");
    EXPECT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
    return *service_;
  }
  static Event Sample(int i) {
    Event e;
    e.kind = "connection";
    e.summary = "Sample " + std::to_string(i);
    e.severity = "low";
    e.sourceIp = "192.0.2." + std::to_string(1 + i % 200);
    e.moduleId = "redis";
    e.destination = "127.0.0.1:6379";
    return e;
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, NeedsAWorkerPath) {
  auto s = Service::NewServiceWithEngineWorker(*store_, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "engine worker path required");
}

TEST_F(ServiceTest, CloseStoresEveryQueuedEventAndDiscardsLaterOnes) {
  Service& s = Make();
  for (int i = 0; i < 300; ++i) s.Emit(Sample(i));
  s.Close();
  s.Emit(Sample(999));
  s.Close();  // a second call returns at once
  EXPECT_EQ(s.dropped(), 0);
  auto reopened = OpenStore(dir_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Stats().events, 300);
}

TEST_F(ServiceTest, SnapshotMasksChannelSecretsAndShowsDecoyStatus) {
  Config cfg = DefaultConfig();
  Notification hook;
  hook.id = "hook";
  hook.kind = "webhook";
  hook.name = "Hook";
  hook.url = "https://hooks.example.invalid/secret-path";
  cfg.notifications.push_back(hook);
  ASSERT_TRUE(store_->Set("config", cfg));
  Service& s = Make();
  const Config snap = s.SnapshotConfig();
  for (const Notification& n : snap.notifications) {
    if (n.id == "hook") EXPECT_EQ(n.url, "********");
    if (n.kind == "desktop") EXPECT_EQ(n.password, "");
  }
  for (const Module& m : snap.modules) {
    if (m.enabled) {
      EXPECT_EQ(m.status, "paused") << m.id;
      EXPECT_EQ(m.detail, "Complete setup to start monitoring");
    } else {
      EXPECT_EQ(m.status, "disabled") << m.id;
    }
  }
  // The copy shares nothing with the live configuration.
  EXPECT_EQ(s.Config().notifications.back().url, "https://hooks.example.invalid/secret-path");
}

}  // namespace
}  // namespace core
