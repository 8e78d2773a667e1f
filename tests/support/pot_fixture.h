// A running vellastone-pot for multi-process tests: started on a fresh data directory in the
// test's private network namespace, driven with curl over its API socket.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"

namespace testsupport {

class PotTest : public ::testing::Test {
 public:
  static std::string Bin(const std::string& name) { return std::string(std::getenv("VS_BIN_DIR")) + "/" + name; }

 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-pot-XXXXXX";
    root_ = mkdtemp(tmpl);
    data_ = root_ + "/data";
  }
  void TearDown() override {
    if (child_ && !child_->Reaped()) {
      child_->Kill(SIGKILL);
      (void)child_->Wait();
    }
    for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) ::umount2(at->c_str(), MNT_DETACH);
    std::filesystem::remove_all(root_);
  }

  // The data directory on a small file system of this test's own mount namespace, which the
  // programs it starts share, and the diagnostics log on another, so that the database alone runs
  // out of room and whether a fault is logged does not hang on how full the log's last page is.
  void SmallDataDisk(const std::string& size) {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << base::SysText(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << base::SysText(errno);
    for (const std::string& at : {data_, data_ + "/diagnostics"}) {
      ASSERT_TRUE(base::MkdirAll(at, 0700));
      const std::string options = "size=" + (at == data_ ? size : "1m") + ",mode=0700";
      ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()), 0) << base::SysText(errno);
      mounts_.push_back(at);
    }
  }
  // Takes the file system of the data directory, or of dir, to its last byte with the file "filler".
  void FillDisk(const std::string& dir = "") {
    base::Fd f(::open(((dir.empty() ? data_ : dir) + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
      const std::string bytes(chunk, 'x');
      while (::write(f.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      }
    }
  }
  // Leaves the data directory's file system room for no further file, not even an empty one, until
  // files are removed.
  void FillInodes() {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(data_.c_str(), &vfs), 0) << base::SysText(errno);
    const std::string options = "nr_inodes=" + std::to_string(vfs.f_files - vfs.f_ffree);
    ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_REMOUNT, options.c_str()), 0) << base::SysText(errno);
  }
  // Gives the data directory's file system room for files again after FillInodes.
  void RoomForFiles() {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(data_.c_str(), &vfs), 0) << base::SysText(errno);
    const std::string options = "nr_inodes=" + std::to_string(vfs.f_files + 1000);
    ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_REMOUNT, options.c_str()), 0) << base::SysText(errno);
  }
  // Gives back bytes of the filler's room.
  void FreeSpace(off_t bytes) {
    struct stat st {};
    ASSERT_EQ(::stat((data_ + "/filler").c_str(), &st), 0);
    ASSERT_EQ(::truncate((data_ + "/filler").c_str(), std::max<off_t>(0, st.st_size - bytes)), 0);
  }
  // Free bytes of the data directory's file system.
  int64_t FreeBytes() {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(data_.c_str(), &vfs), 0) << base::SysText(errno);
    return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  }

  // Starts the service and waits for its "running" line.
  void Start() {
    base::SpawnOptions o;
    o.path = launcher_.empty() ? Bin("vellastone-pot") : launcher_.front();
    o.args = launcher_;
    o.args.insert(o.args.end(), {launcher_.empty() ? "vellastone-pot" : Bin("vellastone-pot"), "--data", data_});
    o.out.mode = base::SpawnOptions::Stdio::kPipe;
    o.err.mode = base::SpawnOptions::Stdio::kAppendFile;
    o.err.path = root_ + "/stderr";
    auto c = base::Spawn(o);
    ASSERT_TRUE(c) << c.error().Message();
    child_.emplace(std::move(*c));
    std::string line;
    char ch;
    while (::read(child_->StdoutPipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    ASSERT_EQ(line, "Vellastone monitoring service is running.");
  }

  base::ExitStatus Stop(int sig = SIGTERM) {
    using namespace std::chrono_literals;
    child_->Kill(sig);
    auto st = child_->WaitFor(30s);
    EXPECT_TRUE(st && *st) << "the service did not stop";
    return st && *st ? **st : base::ExitStatus{};
  }

  struct Reply {
    int status = 0;
    std::string body;
    base::json::Value Json() const {
      auto v = base::json::Parse(body);
      if (!v) ADD_FAILURE() << "not JSON (status " << status << "): " << body.substr(0, 300);
      return v ? *v : base::json::Value::object();
    }
  };
  // curl against the API socket.
  Reply Curl(const std::string& method, const std::string& path, const std::string& body = "") {
    using namespace std::chrono_literals;
    std::vector<std::string> args = {"curl", "-sS", "--stderr", root_ + "/curl.err", "-X", method, "--unix-socket",
                                     data_ + "/service.sock", "-w", "\n%{http_code}", "http://service" + path};
    if (!body.empty()) {
      const std::string file = root_ + "/body";
      EXPECT_TRUE(base::WriteFileAtomic(file, body));
      args.insert(args.end(), {"--data-binary", "@" + file, "-H", "Content-Type: application/json"});
    }
    auto r = base::RunCommand(args, 60s, 16 << 20);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().Message());
    Reply out;
    if (!r) return out;
    const size_t nl = r->out.rfind('\n');
    out.body = r->out.substr(0, nl);
    out.status = std::atoi(r->out.c_str() + nl + 1);
    if (out.status == 0) {
      ADD_FAILURE() << method << " " << path << ": curl " << r->status.Describe() << ": "
                    << base::ReadFileLimited(root_ + "/curl.err", 4096, "").value_or("")
                    << base::ReadFileLimited(root_ + "/stderr", 4096, "").value_or("");
    }
    return out;
  }

  // The change-topic event stream, read by curl for at most `seconds` (its output on the child's
  // standard output pipe), given time to connect.
  std::optional<base::Child> EventStream(int seconds) {
    using namespace std::chrono_literals;
    base::SpawnOptions o;
    o.path = "/usr/bin/curl";
    o.args = {"curl", "-s", "-N", "--max-time", std::to_string(seconds), "--unix-socket", data_ + "/service.sock",
              "http://service/api/v1/events"};
    o.out.mode = base::SpawnOptions::Stdio::kPipe;
    auto stream = base::Spawn(o);
    if (!stream) return std::nullopt;
    std::this_thread::sleep_for(300ms);
    return std::move(*stream);
  }

  std::string LastDiagnostic() {
    std::ifstream f(data_ + "/diagnostics/service.jsonl");
    std::string line, last;
    while (std::getline(f, line)) last = line;
    return last;
  }

  std::string root_, data_;
  // A command that runs the service, such as setpriv switching to another account; empty runs
  // it directly.
  std::vector<std::string> launcher_;
  std::optional<base::Child> child_;
  std::vector<std::string> mounts_;  // unmounted at the end, last first
};

}  // namespace testsupport
