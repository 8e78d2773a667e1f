#include "base/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Process, PipesAndExitStatus) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"sh", "-c", "read line; echo \"got $line\"; exit 3"};
  o.in.mode = SpawnOptions::Stdio::kPipe;
  o.out.mode = SpawnOptions::Stdio::kPipe;
  auto child = Spawn(o);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(WriteAll(child->StdinPipe().get(), "hello\n"));
  child->StdinPipe().reset();
  auto out = ReadAllLimited(child->StdoutPipe().get(), 1024, "too much");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "got hello\n");
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
}

TEST(Process, EnvironmentIsOnlyWhatWeGive) {
  setenv("VS_SHOULD_NOT_LEAK", "1", 1);
  auto r = RunCommand({"/usr/bin/env"}, 5s, 4096, std::vector<std::string>{"ONLY=this"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "ONLY=this\n");
}

TEST(Process, RunCommandBoundsTimeAndOutput) {
  auto slow = RunCommand({"sleep", "10"}, 200ms, 100);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "sleep: timed out after 200 ms");
  auto loud = RunCommand({"yes"}, 5s, 1000);
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().Message(), "yes: output exceeds 1000 bytes");
  auto missing = RunCommand({"/nonexistent/tool"}, 1s, 100);
  ASSERT_FALSE(missing);
}

TEST(Process, RunCommandCanCollectStandardErrorInTheSameStream) {
  const std::vector<std::string> args = {"/bin/sh", "-c", "echo out; echo err >&2; echo again"};
  auto apart = RunCommand(args, 5s, 100);
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->out, "out\nagain\n");
  auto together = RunCommand(args, 5s, 100, std::nullopt, true);
  ASSERT_TRUE(together);
  EXPECT_EQ(together->out, "out\nerr\nagain\n");
}

TEST(Process, KillEndsTheWholeSession) {
  SpawnOptions o;
  o.path = "/bin/sh";
  // The shell starts a grandchild that would outlive a plain kill of the shell.
  o.args = {"sh", "-c", "sleep 30 & echo $!; wait"};
  o.out.mode = SpawnOptions::Stdio::kPipe;
  o.new_session = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child);
  std::string line;
  char c;
  while (read(child->StdoutPipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  child->Kill(SIGKILL);
  auto st = child->WaitFor(2s);
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st);
  EXPECT_FALSE((*st)->exited);
  EXPECT_EQ((*st)->code, SIGKILL);
  // Gone, or a zombie waiting for whoever adopted it.
  auto gone = [&] {
    std::ifstream status("/proc/" + std::to_string(grandchild) + "/status");
    std::string l;
    while (std::getline(status, l)) {
      if (l.rfind("State:", 0) == 0) return l.find('Z') != std::string::npos;
    }
    return true;
  };
  for (int i = 0; i < 200 && !gone(); ++i) usleep(10000);
  EXPECT_TRUE(gone());
}

TEST(Process, LookPathFindsExecutableFilesOnTheSearchPath) {
  char tmpl[] = "/tmp/vs-path-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string first = dir + "/a", second = dir + "/b";
  ASSERT_TRUE(MkdirAll(first + "/tool", 0700));  // a directory of that name does not count
  ASSERT_TRUE(MkdirAll(second, 0700));
  ASSERT_TRUE(WriteFileAtomic(second + "/tool", "#!/bin/sh\n"));
  ASSERT_TRUE(WriteFileAtomic(first + "/plain", ""));
  ::chmod((second + "/tool").c_str(), 0700);
  const char* saved = std::getenv("PATH");
  const std::string old = saved ? saved : "";
  setenv("PATH", (first + ":" + second).c_str(), 1);
  EXPECT_EQ(LookPath("tool"), second + "/tool");
  EXPECT_EQ(LookPath("plain"), "");  // not executable
  EXPECT_EQ(LookPath("missing"), "");
  EXPECT_EQ(LookPath(second + "/tool"), second + "/tool");
  setenv("PATH", old.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(Process, WaitForReportsStillRunning) {
  SpawnOptions o;
  o.path = "/bin/sleep";
  o.args = {"sleep", "5"};
  auto child = Spawn(o);
  ASSERT_TRUE(child);
  auto st = child->WaitFor(50ms);
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st);
  // The destructor kills and reaps it.
}

}  // namespace
}  // namespace base
