#include "diagnostics/diagnostics.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;

base::Time fake_now = base::Time::FromUnix(1700000000);
base::Time FakeClock() { return fake_now; }

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-diag-XXXXXX";
    data_ = mkdtemp(tmpl);
    fake_now = base::Time::FromUnix(1700000000);
    SetClockForTesting(&FakeClock);
  }
  void TearDown() override {
    SetClockForTesting(nullptr);
    fs::remove_all(data_);
  }
  std::string File(const std::string& name) { return base::JoinPath(data_, "diagnostics/" + name); }
  std::string Contents(const std::string& name) {
    std::ifstream f(File(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  size_t Lines(const std::string& name) {
    const std::string c = Contents(name);
    return static_cast<size_t>(std::count(c.begin(), c.end(), '\n'));
  }
  void Advance(int64_t ms) { fake_now = fake_now.Add(std::chrono::milliseconds(ms)); }
  std::string data_;
};

TEST_F(DiagnosticsTest, EntryFormAndValues) {
  New(data_, "service").Record("service.ready");
  Advance(1);
  New(data_, "service").Record("listener.failed", {.port = 6379, .count = 0, .errors = 2});
  EXPECT_EQ(Contents("service.jsonl"),
            R"({"time":"2023-11-14T22:13:20Z","level":"info","component":"service","code":"service.ready",)"
            R"("message":"Monitoring service started","version":"0.1.45","build":47,"values":{}})"
            "\n"
            R"({"time":"2023-11-14T22:13:20.001Z","level":"warn","component":"service","code":"listener.failed",)"
            R"("message":"Decoy port could not be opened","version":"0.1.45","build":47,"values":{"port":6379,"errors":2}})"
            "\n");
  EXPECT_EQ(fs::status(File("service.jsonl")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(base::JoinPath(data_, "diagnostics")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(DiagnosticsTest, SameCodeIsHeldBackForTwoSeconds) {
  Logger service = New(data_, "service"), dashboard = New(data_, "dashboard");
  service.Record("config.applied");
  Advance(1999);
  service.Record("config.applied");  // dropped
  service.Record("service.ready");   // another code passes
  dashboard.Record("config.applied");  // "config.applied" is not a dashboard code in practice, but any
                                       // table code passes for another component
  EXPECT_EQ(Lines("service.jsonl"), 2u);
  EXPECT_EQ(Lines("dashboard.jsonl"), 1u);
  Advance(1);
  service.Record("config.applied");
  EXPECT_EQ(Lines("service.jsonl"), 3u);
}

TEST_F(DiagnosticsTest, UnknownCodesAndNullLoggersWriteNothing) {
  New(data_, "service").Record("listener.auto-disabled");
  Logger().Record("service.ready");
  EXPECT_FALSE(fs::exists(base::JoinPath(data_, "diagnostics")));
}

TEST_F(DiagnosticsTest, RotatesAtTheSizeBound) {
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(data_, "diagnostics"), 0700));
  const std::string big(262144 - 100, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(File("service.jsonl"), big));
  ASSERT_TRUE(base::WriteFileAtomic(File("service.jsonl.1"), "older"));
  ASSERT_TRUE(base::WriteFileAtomic(File("service.jsonl.2"), "oldest"));
  New(data_, "service").Record("service.ready");
  EXPECT_EQ(Contents("service.jsonl.1"), big);
  EXPECT_EQ(Contents("service.jsonl.2"), "older");
  EXPECT_EQ(Lines("service.jsonl"), 1u);
  EXPECT_NE(Contents("service.jsonl").find("\"service.ready\""), std::string::npos);
}

TEST_F(DiagnosticsTest, SymbolicLinksStopRecordingAndFailRead) {
  const std::string elsewhere = base::JoinPath(data_, "elsewhere");
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0700));
  ASSERT_EQ(symlink(elsewhere.c_str(), base::JoinPath(data_, "diagnostics").c_str()), 0);
  New(data_, "service").Record("service.ready");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  auto r = Read(data_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsafe diagnostics directory");

  ASSERT_EQ(unlink(base::JoinPath(data_, "diagnostics").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(data_, "diagnostics"), 0700));
  ASSERT_EQ(symlink(base::JoinPath(elsewhere, "target").c_str(), File("dashboard.jsonl.1").c_str()), 0);
  Advance(2000);
  New(data_, "dashboard").Record("dashboard.ready");
  New(data_, "service").Record("service.ready");
  EXPECT_FALSE(fs::exists(File("dashboard.jsonl")));
  EXPECT_EQ(Lines("service.jsonl"), 1u);
  auto r2 = Read(data_);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "unsafe diagnostic file");
}

TEST_F(DiagnosticsTest, ReadWithoutDirectoryChangesNothing) {
  auto r = Read(data_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 0);
  EXPECT_EQ(r->text, "");
  EXPECT_FALSE(r->truncated);
  EXPECT_TRUE(fs::is_empty(data_));
}

TEST_F(DiagnosticsTest, ReadFiltersRepairsAndMerges) {
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(data_, "diagnostics"), 0700));
  const std::string lines =
      R"({"time":"2023-11-14T22:13:22Z","level":"error","component":"service","code":"service.ready","message":"edited","version":"0.1.45","build":47,"values":{},"extra":1})"
      "\n"
      R"({"time":"2023-11-14T22:13:23Z","level":"info","component":"dashboard","code":"service.ready","message":"x","version":"0.1.45","build":47,"values":{}})"
      "\n"
      R"({"time":"2023-11-14T22:13:24Z","level":"info","component":"service","code":"service.ready","message":"x","version":"0.1.45-RC","build":47,"values":{}})"
      "\n"
      R"({"level":"info","component":"service","code":"service.ready","message":"x","version":"0.1.45","build":47,"values":{}})"
      "\n"
      R"({"time":"2023-11-14T22:13:25Z","level":"info","component":"service","code":"not.a.code","message":"x","version":"0.1.45","build":47,"values":{}})"
      "\n"
      "{broken\n";
  ASSERT_TRUE(base::WriteFileAtomic(File("service.jsonl.1"), lines));
  ASSERT_TRUE(base::WriteFileAtomic(
      File("dashboard.jsonl"),
      R"({"time":"2023-11-14T22:13:21Z","level":"info","component":"dashboard","code":"dashboard.ready","message":"Dashboard started","version":"0.1.45","build":47,"values":{"count":3}})"
      "\n"));
  auto r = Read(data_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->count, 2);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->text,
            R"({"time":"2023-11-14T22:13:21Z","level":"info","component":"dashboard","code":"dashboard.ready","message":"Dashboard started","version":"0.1.45","build":47,"values":{"count":3}})"
            "\n"
            R"({"time":"2023-11-14T22:13:22Z","level":"info","component":"service","code":"service.ready","message":"Monitoring service started","version":"0.1.45","build":47,"values":{}})"
            "\n");
  EXPECT_EQ(r->bytes, static_cast<int64_t>(r->text.size()));
}

TEST_F(DiagnosticsTest, ReadIsBounded) {
  // 500 entries across generations: only the newest 400 come back.
  Logger l = New(data_, "service");
  for (int i = 0; i < 500; ++i) {
    Advance(2000);
    l.Record("scan.completed", {.count = i + 1});
  }
  auto r = Read(data_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 400);
  EXPECT_TRUE(r->truncated);
  EXPECT_LE(r->bytes, 131072);
  EXPECT_NE(r->text.find("\"count\":101}"), std::string::npos);
  EXPECT_EQ(r->text.find("\"count\":100}"), std::string::npos);
  EXPECT_TRUE(r->text.ends_with("\"values\":{\"count\":500}}\n"));

  // A file over 256 KiB is skipped whole.
  ASSERT_TRUE(base::WriteFileAtomic(File("dashboard.jsonl"), std::string(262145, '\n')));
  auto r2 = Read(data_);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->truncated);
}

// Lines that are too long or torn are skipped, and the lines after them read.
TEST_F(DiagnosticsTest, ReadSkipsBadLinesAndReadsOn) {
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(data_, "diagnostics"), 0700));
  const std::string entry =
      R"({"time":"2023-11-14T22:13:22Z","level":"info","component":"service","code":"service.ready","message":"x","version":"0.1.45","build":47,"values":{}})";
  ASSERT_TRUE(base::WriteFileAtomic(File("service.jsonl"),
                                    std::string(70000, 'x') + "\n" + entry.substr(0, 40) + entry + "\n" + entry + "\n"));
  auto r = Read(data_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 1);
  EXPECT_TRUE(r->truncated);
}

// A record cut short, as on a full disk, is taken back: the file ends where it did, and the next
// record, once there is room, is a line of its own.
TEST_F(DiagnosticsTest, ARecordIsWrittenWholeOrNotAtAll) {
  Logger l = New(data_, "service");
  l.Record("service.ready");
  const uintmax_t size = fs::file_size(File("service.jsonl"));
  // A file size limit past the file's end stands in for a disk with room for part of a record.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  for (const rlim_t room : {rlim_t{50}, rlim_t{0}}) {
    SCOPED_TRACE(room);
    struct rlimit limit = old_limit;
    limit.rlim_cur = size + room;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Advance(2000);
    l.Record("service.stopped");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(fs::file_size(File("service.jsonl")), size);
  }
  ASSERT_EQ(sigaction(SIGXFSZ, &old_action, nullptr), 0);
  Advance(2000);
  l.Record("service.stopped");
  auto r = Read(data_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 2);
  EXPECT_EQ(Lines("service.jsonl"), 2u);
}

TEST(DiagnosticsDeathTest, UnknownComponentStopsTheProcess) {
  EXPECT_DEATH(New("/tmp", "installer"), "invalid diagnostic component");
}

}  // namespace
}  // namespace diagnostics
