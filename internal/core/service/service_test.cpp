#include "core/service/service.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace core {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-svc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto store = OpenStore(dir_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  Service& Make() {
    auto s = Service::NewServiceWithEngineWorker(*store_, std::string(std::getenv("VS_BIN_DIR")) + "/vellastone-engine-worker");
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      std::abort();
    }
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

TEST_F(ServiceTest, NeedsAWorker) {
  auto none = Service::NewServiceWithEngineWorker(*store_, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "engine worker path required");
  auto missing = Service::NewServiceWithEngineWorker(*store_, "/nonexistent/vellastone-engine-worker");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "isolated engine worker is missing; repair the application installation");
}

TEST_F(ServiceTest, CloseStoresEveryQueuedEventAndDiscardsLaterOnes) {
  Service& s = Make();
  for (int i = 0; i < 300; ++i) s.Emit(Sample(i));
  s.Close();
  s.Emit(Sample(999));
  s.Close();  // a second call returns at once
  EXPECT_EQ(s.Dropped(), 0);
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

// A shared listener's route set changes under live connections: those routed to a decoy that
// left the set end, the others go on.
TEST(SharedInstance, RouteChoicesAndUpdates) {
  auto generation = [](std::vector<std::string> ids) {
    auto g = std::make_shared<routeGeneration>();
    g->key = "shared/tcp/80/home-web";
    for (auto& id : ids) g->modules.push_back(Module{.id = id});
    return g;
  };
  Instance shared(Module{.id = "@routing"});
  int router[2], dvr[2], stray[2];
  for (int* p : {router, dvr, stray}) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
  ASSERT_TRUE(shared.Track(router[0]));
  ASSERT_TRUE(shared.Track(dvr[0]));
  EXPECT_FALSE(shared.SelectModule(router[0], "router")) << "no generation yet";
  shared.UpdateRoutes(generation({"router", "dvr"}));
  EXPECT_TRUE(shared.SelectModule(router[0], "router"));
  EXPECT_TRUE(shared.SelectModule(dvr[0], "dvr"));
  EXPECT_FALSE(shared.SelectModule(router[0], "camera"));
  EXPECT_FALSE(shared.SelectModule(stray[0], "router")) << "not a tracked connection";

  shared.UpdateRoutes(generation({"router"}));
  EXPECT_EQ(shared.Routes()->modules.size(), 1u);
  auto ended = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(ended(dvr[1]));
  EXPECT_FALSE(ended(router[1]));
  ASSERT_EQ(::send(router[0], "x", 1, MSG_NOSIGNAL), 1) << "the router's connection stays usable";

  shared.Stop();
  EXPECT_FALSE(shared.SelectModule(router[0], "router"));
  for (int* p : {router, dvr, stray}) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

TEST_F(ServiceTest, AStartInterruptsTheScanARestartStopped) {
  ASSERT_TRUE(store_->DB().Exec("INSERT INTO scan_jobs(id,at,state,data) VALUES('j1',1,'running','{\"state\":\"running\"}')"));
  Make();
  auto row = store_->DB().QueryRow("SELECT state, json_extract(data,'$.phase') FROM scan_jobs WHERE id='j1'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "interrupted");
  EXPECT_EQ(row->Text(1), "Stopped");
  service_->Close();
}

}  // namespace
}  // namespace core
