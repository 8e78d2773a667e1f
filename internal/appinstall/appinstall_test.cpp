#include "appinstall/appinstall.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "appinstall/keyed_data_test.h"
#include "appupdate/bootstrap.h"
#include "appupdate/files.h"
#include "appupdate/release.h"
#include "appupdate/testing.h"
#include "base/build.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/ipc/ipc.h"

namespace appinstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;

// The service's API socket answering every request with one fixed reply.
class FakeService {
 public:
  FakeService(const std::string& data_dir, std::string reply) : reply_(std::move(reply)) {
    auto ipc = core::ListenIPC(data_dir);
    EXPECT_TRUE(ipc) << ipc.error().Message();
    ipc_ = std::move(*ipc);
    listener_ = ipc_.TakeListener();
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        base::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c.get(), buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        (void)base::WriteAll(c.get(), reply_);
      }
    });
  }

 private:
  std::string reply_;
  core::OwnedIPC ipc_;
  base::Fd listener_;
  std::jthread thread_;
};

std::string HTTP(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class AppInstallTest : public KeyedDataTest {
 protected:
  // A staged release.json of that build; its path.
  std::string Staged(int64_t build, const std::function<void(Value&)>& edit = nullptr) {
    appupdate::testing::TestRelease r;
    r.build = build;
    const std::string archive = dir_ / "archive.zip";
    EXPECT_TRUE(appupdate::testing::WriteZip(archive, r.files));
    Value body = r.Body(archive);
    if (edit) edit(body);
    auto env = appupdate::testing::Sign(key_, appupdate::testing::BodyText(body), dir_.Path());
    EXPECT_TRUE(env);
    const std::string path = appupdate::ReleaseDir(data_, build) + "/release.json";
    EXPECT_TRUE(appupdate::AtomicBytes(path, env.value_or("")));
    return path;
  }
  base::Result<Plan> PrepareStaged(const std::string& release_json) {
    return Prepare(data_, release_json, {"--data", data_}, "http://localhost:47000/", std::string(64, 'a'), key_.trust);
  }
};

TEST_F(AppInstallTest, PrepareWritesTheTransactionOfAStagedRelease) {
  const std::string active = "{\n  \"manifest\": {\"signed\": {\"note\": \"caf\\u00e9\"}}\n}";
  ASSERT_TRUE(appupdate::AtomicBytes(data_ + "/app-updates/active.json", active));
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/service.disabled", "Stopped from Vellastone\n"));
  auto plan = PrepareStaged(Staged(48));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->id.size(), 24u);
  EXPECT_EQ(plan->oldBuild, 47);
  EXPECT_EQ(plan->build, 48);
  EXPECT_EQ(plan->oldRoot, base::DirName(*base::ExecutablePath()));
  EXPECT_EQ(plan->dashboardArgs, (std::vector<std::string>{"--data", data_}));
  EXPECT_EQ(plan->parentPid, ::getpid());
  EXPECT_FALSE(plan->running);
  EXPECT_TRUE(plan->disabled);
  EXPECT_FALSE(plan->snapshot);
  EXPECT_EQ(plan->phase, "waiting");

  const std::string saved = *base::ReadFileLimited(Transaction(data_), 1 << 20, "big");
  auto v = base::json::Parse(saved);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "oldBuild", "build", "oldRoot", "previous", "dashboardArgs", "url",
                                      "parentInstance", "parentPid", "running", "disabled", "snapshot", "phase"}));
  // The previous active record comes back byte for byte but for white space.
  auto previous = base::json::RawMember(saved, "previous");
  ASSERT_TRUE(previous && *previous);
  EXPECT_EQ(std::string(**previous), *base::json::Compact(active));

  EXPECT_TRUE(ValidToken(data_, plan->id));
  EXPECT_FALSE(ValidToken(data_, ""));
  EXPECT_FALSE(ValidToken(data_, plan->id.substr(1)));
  EXPECT_FALSE(ValidToken(data_, base::ToUpper(plan->id)));

  auto again = PrepareStaged(Staged(49));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "an update or recovery is already pending");
}

TEST_F(AppInstallTest, PrepareRefusesWhatMayNotBeInstalled) {
  auto old = PrepareStaged(Staged(47));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(), "release is not newer than the installed build");
  auto expired = PrepareStaged(Staged(48, [](Value& b) {
    b["publishedAt"] = "2020-01-01T00:00:00Z";
    b["expiresAt"] = "2020-01-20T00:00:00Z";
  }));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "release manifest has expired or is not yet valid");
  auto missing = PrepareStaged(dir_ / "none.json");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(appupdate::AtomicBytes(data_ + "/app-updates/active.json", "{\"manifest\":"));
  auto damaged = PrepareStaged(Staged(48));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Message().starts_with("active.json: json: ")) << damaged.error().Message();
  EXPECT_FALSE(appupdate::Pending(data_));
  EXPECT_FALSE(ValidToken(data_, "anything"));
}

TEST_F(AppInstallTest, ServiceStatusAsksTheServiceOverItsSocket) {
  EXPECT_FALSE(ServiceStatus(data_));
  {
    FakeService service(data_, HTTP(200, R"({"build":47,"version":"0.1.45"})"));
    auto status = ServiceStatus(data_);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->at("build"), 47);
    auto plan = PrepareStaged(Staged(48));
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->running);
  }
  const std::vector<std::string> refused = {HTTP(503, R"({"error":"starting"})"), HTTP(200, "[1,2]"),
                                            HTTP(200, "{\"pad\":\"" + std::string(2097152, 'x') + "\"}"),
                                            HTTP(200, "{\"build\":")};
  for (const auto& reply : refused) {
    FakeService service(data_, reply);
    EXPECT_FALSE(ServiceStatus(data_)) << reply.substr(0, 60);
  }
}

TEST_F(AppInstallTest, LaunchStartsTheInstallerBesideTheProgram) {
  const std::string root = dir_ / "programs";
  ASSERT_TRUE(base::MkdirAll(root, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/vellastone-app-update",
                                    "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\necho installing\n"
                                    "echo warning >&2\n",
                                    {.mode = 0700}));
  auto plan = PrepareStaged(Staged(48));
  ASSERT_TRUE(plan);
  plan->oldRoot = root;
  ASSERT_TRUE(Launch(data_, *plan));
  const std::string log = data_ + "/app-updates/install.log";
  ASSERT_TRUE(testpeer::WaitUntil(
      [&] { return base::ReadFileLimited(log, 4096, "big").value_or("") == "installing\nwarning\n"; }));
  EXPECT_EQ(*base::ReadFileLimited(root + "/args", 4096, "big"), "--data " + data_ + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(appupdate::Pending(data_));

  plan->oldRoot = dir_ / "nowhere";
  auto failed = Launch(data_, *plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "The application updater could not start. Repair or reinstall Vellastone.");
  EXPECT_FALSE(appupdate::Pending(data_));

  // A log that cannot be opened takes the transaction with it too.
  plan = PrepareStaged(Staged(48));
  ASSERT_TRUE(plan);
  plan->oldRoot = root;
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
  ASSERT_FALSE(Launch(data_, *plan));
  EXPECT_FALSE(appupdate::Pending(data_));
}

}  // namespace
}  // namespace appinstall
