#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/desktop.h"

namespace desktop {
namespace {

TEST(ValidTarget, Cases) {
  const std::string id(24, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"notifications", true},
      {"decoys", true},
      {"incident/0123456789abcdef01234567", true},
      {"incident/" + id.substr(1), false},
      {"incident/" + id + "a", false},
      {"incident/0123456789ABCDEF01234567", false},
      {" incident/" + id, false},
      {"incident/" + id + " ", false},
      {"incident/" + id + "\n", false},
      {"Notifications", false},
      {"incident/", false},
      {"", false},
      {"../incident/" + id, false},
  };
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(ValidTarget(target), want) << target;
    EXPECT_EQ(Fragment(target), want ? "#" + target : "") << target;
  }
}

TEST(Text, CleansAndLimits) {
  const std::string letters150(150, 'x');
  const std::string exact100(100, 'y');
  const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
      {letters150, 100, std::string(99, 'x') + "…"},
      {exact100, 100, exact100},
      {"a\tb\nc\u200bd\x01" "e\x7f" "f", 100, "a b c d e f"},
      {"  spaced \u00a0\u2028 out  ", 100, "spaced out"},
      {"bad \xff byte", 100, "bad \ufffd byte"},
      {"ééééé", 4, "ééé…"},
      {"ééé", 3, "ééé"},
      {"", 10, ""},
  };
  for (const auto& [in, limit, want] : cases) EXPECT_EQ(Text(in, limit), want) << in;
}

// A driver that counts calls, fails sends on request and can hold an authorisation open.
class FakeDriver : public Driver {
 public:
  State Authorize(const Deadline& d) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, d.stop, [&] { return release; });
    return {.platform = "linux", .state = "ready", .detail = "authorised"};
  }
  void Close() override { closed = true; }
  base::Status Send(const Deadline&, const Message& m) override {
    sent.push_back(m);
    if (fail) return base::Fail("desktop notification service could not accept the alert");
    return {};
  }
  State Status(const Deadline&) override {
    ++statuses;
    return {.platform = "linux", .state = "ready", .detail = "status " + std::to_string(statuses)};
  }

  std::mutex mu;
  std::condition_variable_any cv;
  bool entered = false, release = false;
  bool fail = false, closed = false;
  int statuses = 0;
  std::vector<Message> sent;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    auto d = std::make_unique<FakeDriver>();
    driver_ = d.get();
    manager_ = std::make_unique<Manager>(std::move(d));
  }
  FakeDriver* driver_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, SendChecksAndShortens) {
  const std::vector<Message> refused = {
      {.id = "under_score", .target = "notifications"},
      {.id = std::string(101, 'a'), .target = "notifications"},
      {.id = "", .target = "notifications"},
      {.id = "ok", .target = "incident/nothex"},
      {.id = "ok", .target = ""},
  };
  for (const auto& m : refused) {
    auto sent = manager_->Send(m, {});
    ASSERT_FALSE(sent) << m.id << " " << m.target;
    EXPECT_EQ(sent.error().Message(), "invalid desktop notification");
  }
  EXPECT_TRUE(driver_->sent.empty());

  ASSERT_TRUE(manager_->Send({.id = std::string(100, 'a'), .title = std::string(150, 't'), .subtitle = std::string(200, 's'),
                              .body = std::string(500, 'b'), .target = "decoys"},
                             {}));
  ASSERT_EQ(driver_->sent.size(), 1u);
  EXPECT_EQ(driver_->sent[0].title, std::string(99, 't') + "…");
  EXPECT_EQ(driver_->sent[0].subtitle, std::string(179, 's') + "…");
  EXPECT_EQ(driver_->sent[0].body, std::string(419, 'b') + "…");
}

TEST_F(ManagerTest, StatusIsCachedUntilASendFails) {
  EXPECT_EQ(manager_->Status().detail, "status 1");
  EXPECT_EQ(manager_->Status().detail, "status 1");
  ASSERT_TRUE(manager_->Send({.id = "a", .target = "decoys"}, {}));
  EXPECT_EQ(manager_->Status().detail, "status 1");
  driver_->fail = true;
  ASSERT_FALSE(manager_->Send({.id = "a", .target = "decoys"}, {}));
  EXPECT_EQ(manager_->Status().detail, "status 2");
}

TEST_F(ManagerTest, AuthorizeReportsRequestingUntilAnswered) {
  manager_->Authorize();
  {
    std::unique_lock lock(driver_->mu);
    driver_->cv.wait(lock, [&] { return driver_->entered; });
  }
  const State asking = manager_->Status();
  EXPECT_EQ(asking.state, "requesting");
  EXPECT_EQ(asking.detail, "Respond to the operating system’s permission prompt");
  manager_->Authorize();  // one request at a time
  {
    std::lock_guard lock(driver_->mu);
    driver_->release = true;
  }
  driver_->cv.notify_all();
  for (int i = 0; i < 500 && manager_->Status().state == "requesting"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(manager_->Status().detail, "authorised");
  EXPECT_EQ(driver_->statuses, 0);
}

TEST_F(ManagerTest, CloseEndsARunningAuthorisation) {
  manager_->Authorize();
  {
    std::unique_lock lock(driver_->mu);
    driver_->cv.wait(lock, [&] { return driver_->entered; });
  }
  manager_->Close();  // returns only once the request has ended
  EXPECT_TRUE(driver_->closed);
  manager_->Authorize();
  EXPECT_EQ(manager_->Status().detail, "authorised");
}

}  // namespace
}  // namespace desktop
