// A running vellastone-pot for multi-process tests: started on a fresh data directory in the
// test's private network namespace, driven with curl over its API socket.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    std::filesystem::remove_all(root_);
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
};

}  // namespace testsupport
