#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "base/file.h"
#include "core/store/store.h"
#include "core/store/store_fixture.h"

namespace core {
namespace {

using CrashTest = StoreFixture;

// A process killed in the middle of recording loses no committed event and leaves a database that
// opens.
TEST_F(CrashTest, KilledRecorderLosesNoCommittedEvent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto store = OpenStore(dir_);
    if (!store) _exit(3);
    for (int n = 0;; ++n) {
      Event e;
      e.id = "event-" + std::to_string(n);
      e.sourceIp = "10.0.0." + std::to_string(n % 7);
      e.kind = n % 3 ? "authentication" : "command";
      e.severity = "medium";
      e.summary = "attempt";
      e.evidence = "password=guess" + std::to_string(n);
      e.Raw = std::string(n % 5000, 'r');
      if (!(*store)->Record(e)) _exit(4);
      // Reported only once committed.
      const std::string line = e.id + "\n";
      if (!base::WriteAll(fds[1], line)) _exit(5);
    }
  }
  ::close(fds[1]);
  base::Fd reader(fds[0]);
  std::set<std::string> committed;
  std::string pending;
  char buf[4096];
  while (committed.size() < 400) {
    const ssize_t n = ::read(reader.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the recorder stopped early";
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      committed.insert(pending.substr(0, nl));
    }
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = OpenStore(dir_);
  ASSERT_TRUE(store) << store.error().Message();
  auto db = Sql();
  auto check = db->QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Text(0), "ok");
  for (const std::string& id : committed) {
    auto row = db->QueryRow("SELECT 1 FROM events WHERE id=?", id);
    EXPECT_TRUE(row) << id << " was reported committed but is missing";
  }
  auto exact = db->QueryRow(
      "SELECT (SELECT bytes FROM evidence_usage) = "
      "(SELECT coalesce(sum(length(CAST(data AS BLOB)) + length(CAST(raw AS BLOB))), 0) FROM events)");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Int(0), 1);
}

}  // namespace
}  // namespace core
