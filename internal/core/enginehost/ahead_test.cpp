// Workers booted ahead: one session each, replaced when taken or killed, bounded in number and
// memory, giving way to admitted work, and gone when their decoy is dropped or changed.
#include "core/enginehost/ahead.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "base/digest.h"
#include "base/file.h"
#include "core/enginehost/host_fixture.h"

namespace core {
namespace {

using namespace std::chrono_literals;

class AheadTest : public HostTest {
 protected:
  std::unique_ptr<WorkersAhead> Pool(uint64_t memory = 96ull << 20, size_t max_waiting = 4, bool forking = false,
                                     size_t max_origins = 32) {
    EngineHost& h = host_ ? *host_ : Host();
    WorkersAhead::Options o;
    o.boot = [&h, this](std::stop_token, const std::vector<std::string>& engines, bool routing,
                        const engineipc::Limits& limits, bool origin) {
      boots_.fetch_add(1);
      return EngineHostPeer::StartBundle(h, engines, routing, limits, true, origin);
    };
    if (forking) {
      o.fork = [&h](std::stop_token, EngineWorker& origin, const engineipc::Limits& limits) {
        return EngineHostPeer::ForkWorker(h, origin, limits);
      };
    }
    o.admitted = [this] { return admitted_.load(); };
    o.maxWaiting = max_waiting;
    o.maxOrigins = max_origins;
    o.memoryBudget = memory;
    return std::make_unique<WorkersAhead>(std::move(o));
  }
  static WorkersAhead::Decoy Decoy(const std::string& key, engineipc::Limits limits = {},
                                   const std::string& engine = TestEngine()) {
    return {key, {engine}, false, limits.Effective()};
  }
  static std::optional<WorkersAhead::Taken> Take(WorkersAhead& pool, const std::string& key,
                                                 engineipc::Limits limits = {},
                                                 const std::string& engine = TestEngine()) {
    return pool.Take(key, {engine}, false, limits);
  }
  // Waits until `done` holds.
  template <class F>
  static bool WaitUntil(F done, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // n engine files of their own, each a copy of the test engine.
  std::vector<std::string> Engines(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(data_ + "/engine" + std::to_string(i) + ".wasm");
      std::filesystem::copy_file(TestEngine(), out.back());
    }
    return out;
  }
  static bool WaitFor(WorkersAhead& pool, size_t n) {
    return WaitUntil([&] { return pool.Waiting() == n; });
  }
  static bool Running(pid_t pid) {
    const auto now = ChildProcesses();
    return std::find(now.begin(), now.end(), pid) != now.end();
  }
  std::atomic<int64_t> admitted_{0};
  std::atomic<int64_t> boots_{0};
};

TEST_F(AheadTest, ATakenWorkerIsNeverHandedOutAgainAndIsReplaced) {
  auto pool = Pool();
  pool->Keep({Decoy("redis")});
  ASSERT_TRUE(WaitFor(*pool, 1));
  auto first = Take(*pool, "redis");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->digests.size(), 1u);
  EXPECT_EQ(first->digests[0], base::Sha256(*ReadEngineFile(TestEngine())));
  EXPECT_FALSE(Take(*pool, "redis")) << "the same decoy's worker was handed out twice";
  ASSERT_TRUE(WaitFor(*pool, 1));
  auto second = Take(*pool, "redis");
  ASSERT_TRUE(second);
  EXPECT_NE(first->worker->Pid(), second->worker->Pid());
  // The taken worker serves as a booted one does.
  sdk::Input in;
  in.kind = sdk::kCallTest;
  EXPECT_TRUE(second->worker->Call({}, in)) << "a worker booted ahead did not answer";
  // Another decoy's key, other limits or other engine files do not take it; a mismatch drops it.
  ASSERT_TRUE(WaitFor(*pool, 1));
  EXPECT_FALSE(Take(*pool, "other"));
  EXPECT_EQ(pool->Waiting(), 1u);
  engineipc::Limits other;
  other.sessionSeconds = 30;
  EXPECT_FALSE(Take(*pool, "redis", other));
  ASSERT_TRUE(WaitFor(*pool, 1));
  EXPECT_FALSE(Take(*pool, "redis", {}, data_ + "/other.wasm"));
  first->worker->Close();
  second->worker->Close();
}

TEST_F(AheadTest, AnEngineFileReplacedAfterTheBootIsNotServedByTheOldWorker) {
  const std::string engine = data_ + "/engine.wasm";
  std::filesystem::copy_file(TestEngine(), engine);
  auto pool = Pool();
  pool->Keep({Decoy("redis", {}, engine)});
  ASSERT_TRUE(WaitFor(*pool, 1));
  // Replaced as an update does: a new file renamed over the old one.
  std::filesystem::copy_file(TestEngine(), engine + ".new");
  std::filesystem::rename(engine + ".new", engine);
  EXPECT_FALSE(Take(*pool, "redis", {}, engine)) << "a worker booted with the old file was handed out";
  // Its replacement is booted with the new file.
  ASSERT_TRUE(WaitFor(*pool, 1));
  auto taken = Take(*pool, "redis", {}, engine);
  ASSERT_TRUE(taken);
  taken->worker->Close();
  // Other bytes (the engine with a custom section added) give their own digest, not the one
  // remembered from the boots before.
  ASSERT_TRUE(WaitFor(*pool, 1));
  const std::string changed = *ReadEngineFile(TestEngine()) + std::string("\x00\x03\x01x1", 5);
  ASSERT_TRUE(base::WriteFileAtomic(engine + ".new", changed));
  std::filesystem::rename(engine + ".new", engine);
  EXPECT_FALSE(Take(*pool, "redis", {}, engine));
  ASSERT_TRUE(WaitFor(*pool, 1));
  taken = Take(*pool, "redis", {}, engine);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->digests.size(), 1u);
  EXPECT_EQ(taken->digests[0], base::Sha256(changed));
  taken->worker->Close();
}

// A waiting worker is not watched for its use while it rests; the session that adopts it brings
// its own deadline, which the watch takes at once.
TEST_F(AheadTest, AnAdoptedWorkerEndsWithItsSessionsDeadline) {
  auto pool = Pool();
  pool->Keep({Decoy("redis")});
  ASSERT_TRUE(WaitFor(*pool, 1));
  auto taken = Take(*pool, "redis");
  ASSERT_TRUE(taken);
  std::stop_source session;
  taken->worker->Adopt(Context{session.get_token(), Clock::now() + 100ms});
  EXPECT_TRUE(WaitUntil([&] { return taken->worker->Done(); }, 5s)) << "the adopted worker outlived its deadline";
  taken->worker->Close();
}

TEST_F(AheadTest, AKilledWaitingWorkerIsReplaced) {
  auto pool = Pool();
  pool->Keep({Decoy("redis")});
  ASSERT_TRUE(WaitFor(*pool, 1));
  const std::vector<pid_t> before = ChildProcesses();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(kill(before[0], SIGKILL), 0);
  // Replaced by another process, which is then the one handed out.
  std::vector<pid_t> after;
  EXPECT_TRUE(WaitUntil([&] {
    after = ChildProcesses();
    return after.size() == 1 && after[0] != before[0] && pool->Waiting() == 1;
  }));
  ASSERT_EQ(after.size(), 1u);
  auto taken = Take(*pool, "redis");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->worker->Pid(), after[0]);
  taken->worker->Close();
}

// The parent process of pid, or 0.
pid_t ParentOf(pid_t pid) {
  auto stat = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096, "too large");
  if (!stat) return 0;
  int parent = 0;
  char state = 0;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || sscanf(stat->c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

// With copies: each waiting worker is a copy of the decoy's origin, which is booted once and
// serves no session; a copy serves one, even once its origin is gone, and a killed origin is
// replaced.
TEST_F(AheadTest, CopiesOfAnOriginServeOneSessionEach) {
  auto pool = Pool(96ull << 20, 1, /*forking=*/true);
  pool->Keep({Decoy("redis")});
  ASSERT_TRUE(WaitFor(*pool, 1));
  ASSERT_EQ(pool->Origins(), 1u);
  std::vector<std::optional<WorkersAhead::Taken>> taken;
  std::vector<pid_t> copies;
  pid_t origin = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitFor(*pool, 1));
    auto t = Take(*pool, "redis");
    ASSERT_TRUE(t);
    // A copy is made again within moments of a take, so a second take may find a new one, but
    // never the same.
    if (auto again = Take(*pool, "redis")) {
      EXPECT_NE(again->worker->Pid(), t->worker->Pid()) << "the same copy was handed out twice";
      again->worker->Close();
    }
    const pid_t parent = ParentOf(t->worker->Pid());
    if (origin == 0) origin = parent;
    EXPECT_EQ(parent, origin) << "a waiting worker was not a copy of the decoy's one origin";
    EXPECT_NE(parent, getpid());
    ASSERT_EQ(t->digests.size(), 1u);
    EXPECT_EQ(t->digests[0], base::Sha256(*ReadEngineFile(TestEngine())));
    copies.push_back(t->worker->Pid());
    taken.push_back(std::move(t));
  }
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(std::unique(copies.begin(), copies.end()), copies.end());
  EXPECT_EQ(pool->Origins(), 1u);
  EXPECT_GT(pool->Memory(), 0u);
  // A waiting copy killed: another copy of the same origin replaces it.
  ASSERT_TRUE(WaitUntil([&] { return pool->Waiting() == 1 && ChildProcesses().size() == 4; }));
  std::vector<pid_t> waiting = ChildProcesses();
  std::erase_if(waiting, [&](pid_t p) { return std::binary_search(copies.begin(), copies.end(), p); });
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_EQ(kill(waiting[0], SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<pid_t> now = ChildProcesses();
    return pool->Waiting() == 1 && now.size() == 4 && std::find(now.begin(), now.end(), waiting[0]) == now.end();
  })) << "a killed waiting copy was not replaced";
  EXPECT_EQ(pool->Origins(), 1u);
  // The origin killed: the copies it made still serve, and another origin replaces it.
  ASSERT_EQ(kill(origin, SIGKILL), 0);
  sdk::Input in;
  in.kind = sdk::kCallTest;
  for (auto& t : taken) EXPECT_TRUE(t->worker->Call({}, in)) << "a copy did not outlive its origin";
  ASSERT_TRUE(WaitUntil([&] {
    if (pool->Waiting() != 1 || pool->Origins() != 1) return false;
    auto next = Take(*pool, "redis");
    if (!next) return false;
    const pid_t parent = ParentOf(next->worker->Pid());
    next->worker->Close();
    return parent != origin && parent != 0;
  })) << "the killed origin was not replaced";
  for (auto& t : taken) t->worker->Close();
  // No decoys: no origin either.
  pool->Keep({});
  EXPECT_EQ(pool->Origins(), 0u);
}

// A session that finds no waiting worker gets a copy of the origin made there and then: a process
// of its own, never the waiting one nor one handed out before, and no waiting worker, so that the
// waiting workers' number and memory stay as they were.
TEST_F(AheadTest, ACopyMadeForASessionIsAProcessOfItsOwn) {
  auto pool = Pool(96ull << 20, 1, /*forking=*/true);
  pool->Keep({Decoy("redis")});
  ASSERT_TRUE(WaitFor(*pool, 1));
  ASSERT_EQ(ChildProcesses().size(), 1u);
  const pid_t waiting = ChildProcesses()[0];
  const pid_t origin = ParentOf(waiting);
  const uint64_t memory = pool->Memory();
  std::vector<WorkersAhead::Taken> made;
  std::set<pid_t> pids = {waiting};
  for (int i = 0; i < 3; ++i) {
    auto copy = pool->Copy({TestEngine()}, false, {});
    ASSERT_TRUE(copy);
    EXPECT_EQ(ParentOf(copy->worker->Pid()), origin) << "not a copy of the decoy's origin";
    EXPECT_TRUE(pids.insert(copy->worker->Pid()).second) << "a process was handed out twice";
    ASSERT_EQ(copy->digests.size(), 1u);
    EXPECT_EQ(copy->digests[0], base::Sha256(*ReadEngineFile(TestEngine())));
    made.push_back(std::move(*copy));
  }
  EXPECT_EQ(pool->Waiting(), 1u) << "a copy made for a session counted as waiting";
  EXPECT_EQ(pool->Memory(), memory);
  EXPECT_EQ(ChildProcesses().size(), 4u);
  auto taken = Take(*pool, "redis");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->worker->Pid(), waiting) << "the waiting copy is still the one taken";
  sdk::Input in;
  in.kind = sdk::kCallTest;
  for (auto& m : made) EXPECT_TRUE(m.worker->Call({}, in)) << "a copy made for a session did not answer";
  // None for other limits, other engine files or routing, nor without copies.
  engineipc::Limits other;
  other.sessionSeconds = 30;
  EXPECT_FALSE(pool->Copy({TestEngine()}, false, other));
  EXPECT_FALSE(pool->Copy({data_ + "/other.wasm"}, false, {}));
  EXPECT_FALSE(pool->Copy({TestEngine()}, true, {}));
  auto booting = Pool();
  booting->Keep({Decoy("redis")});
  ASSERT_TRUE(WaitFor(*booting, 1));
  EXPECT_FALSE(booting->Copy({TestEngine()}, false, {}));
  booting.reset();
  for (auto& m : made) m.worker->Close();
  taken->worker->Close();
}

// Every decoy kept warm has an origin, not only those with a waiting copy: a session of a decoy
// touched after others gets a copy of its own engines' origin, made for it, while the waiting
// copies stay as many as allowed. Decoys that run the same engines alike share one.
TEST_F(AheadTest, EveryDecoyHasAnOriginForTheSessionsThatFindNoWaitingCopy) {
  auto pool = Pool(96ull << 20, 1, /*forking=*/true);
  const std::vector<std::string> engines = Engines(4);
  std::vector<WorkersAhead::Decoy> decoys;
  for (size_t i = 0; i < engines.size(); ++i) decoys.push_back(Decoy("decoy" + std::to_string(i), {}, engines[i]));
  decoys.push_back(Decoy("alike", {}, engines[0]));
  pool->Keep(decoys);
  ASSERT_TRUE(WaitUntil([&] { return pool->Origins() == engines.size() && pool->Waiting() == 1; }))
      << pool->Origins() << " origins for " << engines.size() << " engine files";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool->Origins(), engines.size()) << "decoys that run the same engines have origins of their own";
  std::vector<WorkersAhead::Taken> made;
  std::set<pid_t> origins, copies;
  for (const std::string& engine : engines) {
    auto copy = pool->Copy({engine}, false, {});
    ASSERT_TRUE(copy) << "no copy for a session of " << engine;
    origins.insert(ParentOf(copy->worker->Pid()));
    EXPECT_TRUE(copies.insert(copy->worker->Pid()).second) << "a process was handed out twice";
    made.push_back(std::move(*copy));
  }
  EXPECT_EQ(origins.size(), engines.size()) << "the copies did not come from origins of their own";
  EXPECT_FALSE(origins.contains(getpid())) << "a copy was started afresh";
  EXPECT_EQ(pool->Waiting(), 1u) << "more waiting copies than allowed";
  sdk::Input in;
  in.kind = sdk::kCallTest;
  for (auto& m : made) EXPECT_TRUE(m.worker->Call({}, in)) << "a copy made for a session did not answer";
  for (auto& m : made) m.worker->Close();
  // Without copies there are no origins.
  auto booting = Pool(96ull << 20, 1);
  booting->Keep(decoys);
  ASSERT_TRUE(WaitFor(*booting, 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(booting->Origins(), 0u);
}

// Origins are bounded in number and, with the waiting copies, in memory: the decoys visited last
// keep theirs, a decoy visited now takes the room of those visited longest ago, and one that
// does not fit is not booted again and again.
TEST_F(AheadTest, OriginsAreBoundedInNumberAndMemory) {
  const std::vector<std::string> engines = Engines(4);
  std::vector<WorkersAhead::Decoy> decoys;
  for (size_t i = 0; i < engines.size(); ++i) decoys.push_back(Decoy(std::string(1, 'a' + i), {}, engines[i]));
  const auto has_origin = [&](WorkersAhead& pool, const std::string& key) {
    auto copy = pool.Copy({engines[key[0] - 'a']}, false, {});
    if (copy) copy->worker->Close();
    return copy.has_value();
  };
  {
    auto pool = Pool(96ull << 20, 1, /*forking=*/true, /*max_origins=*/2);
    pool->Keep(decoys);
    ASSERT_TRUE(WaitUntil([&] { return pool->Origins() == 2 && pool->Waiting() == 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pool->Origins(), 2u) << "more origins than allowed";
    EXPECT_TRUE(has_origin(*pool, "a"));
    EXPECT_TRUE(has_origin(*pool, "b"));
    EXPECT_FALSE(has_origin(*pool, "c"));
    // A session of "d" makes it the most preferred: it gets an origin, "b" gives its up.
    EXPECT_FALSE(Take(*pool, "d", {}, engines[3]));
    EXPECT_TRUE(WaitUntil([&] { return has_origin(*pool, "d"); }));
    EXPECT_TRUE(WaitUntil([&] { return !has_origin(*pool, "b"); }));
    EXPECT_TRUE(has_origin(*pool, "a"));
    EXPECT_EQ(pool->Origins(), 2u);
  }
  // The memory of one origin with its waiting copy.
  uint64_t one = 0;
  {
    auto pool = Pool(96ull << 20, 1, /*forking=*/true);
    pool->Keep({decoys[0]});
    ASSERT_TRUE(WaitUntil([&] { return pool->Origins() == 1 && pool->Waiting() == 1; }));
    one = pool->Memory();
    ASSERT_GT(one, 0u);
  }
  const uint64_t budget = one * 5 / 2;
  auto pool = Pool(budget, 1, /*forking=*/true);
  pool->Keep(decoys);
  ASSERT_TRUE(WaitUntil([&] { return pool->Origins() == 2 && pool->Waiting() == 1; }));
  const auto within = [&](std::chrono::milliseconds d) {
    for (const auto end = Clock::now() + d; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (pool->Memory() > budget) return false;
    }
    return true;
  };
  EXPECT_TRUE(within(500ms)) << "over the budget";
  EXPECT_EQ(pool->Origins(), 2u);
  EXPECT_TRUE(has_origin(*pool, "a"));
  EXPECT_TRUE(has_origin(*pool, "b"));
  EXPECT_FALSE(Take(*pool, "d", {}, engines[3]));
  EXPECT_TRUE(WaitUntil([&] { return has_origin(*pool, "d") && pool->Waiting() == 1; }))
      << "the decoy visited last found no room";
  EXPECT_TRUE(within(500ms)) << "over the budget";
  EXPECT_TRUE(has_origin(*pool, "a"));
  EXPECT_FALSE(has_origin(*pool, "b")) << "the origin of the decoy visited longest ago stayed";
  // What does not fit is not booted again, also once the pauses after the failed boots are over.
  pool->Keep(decoys);
  const int64_t boots = boots_.load();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(boots_.load(), boots) << "origins were booted that could not be kept";
}

// An origin is replaced before it is due to retire: its decoy has one all the while, and copies
// come from the new one afterwards.
TEST_F(AheadTest, AnOriginIsReplacedBeforeItRetires) {
  engineipc::Limits limits;
  limits.sessionSeconds = 5;
  auto pool = Pool(96ull << 20, 1, /*forking=*/true);
  pool->Keep({Decoy("a", limits)});
  ASSERT_TRUE(WaitUntil([&] { return pool->Origins() == 1 && pool->Waiting() == 1; }));
  auto first = pool->Copy({TestEngine()}, false, limits);
  ASSERT_TRUE(first);
  const pid_t origin = ParentOf(first->worker->Pid());
  first->worker->Close();
  bool without = false;
  for (const auto end = Clock::now() + 6s; Clock::now() < end && !without; std::this_thread::sleep_for(1ms)) {
    without = pool->Origins() == 0;
  }
  EXPECT_FALSE(without) << "the decoy was left without an origin";
  auto later = pool->Copy({TestEngine()}, false, limits);
  ASSERT_TRUE(later);
  EXPECT_NE(ParentOf(later->worker->Pid()), origin) << "the origin was not replaced";
  later->worker->Close();
}

TEST_F(AheadTest, WaitingWorkersAreBoundedInNumberAndMemory) {
  {
    auto pool = Pool(96ull << 20, 2);
    pool->Keep({Decoy("a"), Decoy("b"), Decoy("c")});
    ASSERT_TRUE(WaitFor(*pool, 2));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pool->Waiting(), 2u) << "more waiting workers than allowed";
    EXPECT_EQ(ChildProcesses().size(), 2u);
    EXPECT_GT(pool->Memory(), 0u);
    EXPECT_LE(pool->Memory(), 96ull << 20);
    // A session of "c" makes it the most recent: it gets one, and "b", visited longest ago (never),
    // gives its up.
    std::vector<pid_t> before = ChildProcesses();
    std::sort(before.begin(), before.end());
    EXPECT_FALSE(Take(*pool, "c"));
    EXPECT_TRUE(WaitUntil([&] {
      std::vector<pid_t> now = ChildProcesses();
      std::sort(now.begin(), now.end());
      return pool->Waiting() == 2 && now.size() == 2 && now != before;
    }));
    auto c = Take(*pool, "c");
    EXPECT_TRUE(c) << "the decoy visited last has no waiting worker";
    auto a = Take(*pool, "a");
    EXPECT_TRUE(a);
    EXPECT_FALSE(Take(*pool, "b"));
    if (a) a->worker->Close();
    if (c) c->worker->Close();
  }
  {
    // Two decoys whose sessions find no waiting worker keep more copies waiting, but never more
    // than maxWaiting together, nor beyond the budget; the extra ones go once the rush is over.
    auto pool = Pool(96ull << 20, 3, /*forking=*/true);
    pool->Keep({Decoy("a"), Decoy("b")});
    ASSERT_TRUE(WaitFor(*pool, 2));
    std::vector<WorkersAhead::Taken> served;
    for (const char* key : {"a", "b"}) {
      // Taken until one finds none (a replacement may be quicker than the next session).
      int found = 0;
      while (found < 10) {
        auto t = Take(*pool, key);
        if (!t) break;
        served.push_back(std::move(*t));
        ++found;
      }
      ASSERT_LT(found, 10);
      ASSERT_GT(found, 0);
    }
    size_t most = 0;
    for (int i = 0; i < 100; ++i) {
      most = std::max(most, pool->Waiting());
      EXPECT_LE(pool->Memory(), 96ull << 20);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(most, 3u) << "a rush kept no more waiting copies, or more than maxWaiting";
    EXPECT_TRUE(WaitFor(*pool, 2)) << "the extra copies stayed after the rush";
    for (auto& t : served) t.worker->Close();
  }
  // A budget below one worker's memory keeps none.
  auto pool = Pool(1 << 20);
  pool->Keep({Decoy("a")});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pool->Waiting(), 0u);
  EXPECT_EQ(pool->Memory(), 0u);
  EXPECT_TRUE(WaitUntil([] { return ChildProcesses().empty(); })) << "a worker over the budget was kept";
}

TEST_F(AheadTest, DroppedOrChangedDecoysLoseTheirWaitingWorkers) {
  auto pool = Pool();
  pool->Keep({Decoy("a"), Decoy("b")});
  ASSERT_TRUE(WaitFor(*pool, 2));
  pool->Keep({Decoy("a")});
  EXPECT_EQ(pool->Waiting(), 1u);
  EXPECT_FALSE(Take(*pool, "b"));
  // New limits for "a": its worker goes and one with the new limits replaces it.
  engineipc::Limits longer;
  longer.sessionSeconds = 60;
  const std::vector<pid_t> old = ChildProcesses();
  pool->Keep({Decoy("a", longer)});
  EXPECT_EQ(pool->Waiting(), 0u);
  ASSERT_TRUE(WaitFor(*pool, 1));
  auto taken = Take(*pool, "a", longer);
  ASSERT_TRUE(taken);
  for (pid_t p : old) EXPECT_NE(taken->worker->Pid(), p);
  taken->worker->Close();
  // Another engine file for "a": the same.
  ASSERT_TRUE(WaitFor(*pool, 1));
  const std::string engine = data_ + "/engine.wasm";
  std::filesystem::copy_file(TestEngine(), engine);
  pool->Keep({Decoy("a", longer, engine)});
  EXPECT_EQ(pool->Waiting(), 0u);
  ASSERT_TRUE(WaitFor(*pool, 1));
  EXPECT_FALSE(Take(*pool, "a", longer)) << "a worker of the old engine file was handed out";
  // No decoys, none waiting.
  pool->Keep({});
  EXPECT_EQ(pool->Waiting(), 0u);
  EXPECT_TRUE(WaitUntil([] { return ChildProcesses().empty(); }));
}

// Through the host: admitted work takes the places first, and no worker is booted ahead into a
// full host.
TEST_F(AheadTest, WaitingWorkersGiveWayToAdmittedWork) {
  EngineHost& host = Host();
  host.KeepAhead({{"a", {TestEngine()}, false, {}}, {"b", {TestEngine()}, false, {}}});
  ASSERT_TRUE(WaitUntil([&] { return host.WaitingAhead() == 2; }));
  std::vector<AdmissionSlot> slots;
  for (int i = 0; i < 6; ++i) {
    auto slot = EngineHostPeer::TryAcquireClass(host, "work" + std::to_string(i), "", "");
    ASSERT_TRUE(slot) << slot.error().Message();
    slots.push_back(std::move(*slot));
  }
  EXPECT_EQ(host.WaitingAhead(), 2u);
  // The seventh place: one waiting worker may stay.
  slots.push_back(std::move(*EngineHostPeer::TryAcquireClass(host, "work6", "", "")));
  EXPECT_EQ(host.WaitingAhead(), 1u);
  // The eighth: none.
  slots.push_back(std::move(*EngineHostPeer::TryAcquireClass(host, "work7", "", "")));
  EXPECT_EQ(host.WaitingAhead(), 0u);
  EXPECT_EQ(host.ActiveWorkers(), kWorkerSlots) << "waiting workers counted as admitted";
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(host.WaitingAhead(), 0u) << "a worker was booted ahead into a full host";
  EXPECT_TRUE(WaitUntil([] { return ChildProcesses().empty(); }));
  // Places freed: they come back.
  slots.clear();
  EXPECT_TRUE(WaitUntil([&] { return host.WaitingAhead() == 2; }));
}

// Through the host: a session of a decoy kept warm is served by its waiting worker, which ends
// with the session, and a new one waits for the next.
TEST_F(AheadTest, ASessionTakesTheWaitingWorkerOfItsDecoy) {
  EngineHost& host = Host();
  const Module m = TestModule("echo", {{"banner", "hello\r\n"}});
  host.KeepAhead({{m.id, {m.engineFile}, false, m.limits}});
  const int port = Listen(m);
  std::vector<pid_t> served;
  for (int session = 0; session < 3; ++session) {
    ASSERT_TRUE(WaitUntil([&] { return host.WaitingAhead() == 1 && ChildProcesses().size() == 1; }));
    const pid_t waiting = ChildProcesses()[0];
    Client c(port);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.Read(7), "hello\r\n");
    ASSERT_TRUE(c.Send("ping"));
    EXPECT_EQ(c.Read(4), "ping");
    EXPECT_TRUE(Running(waiting)) << "the session was not served by the waiting worker";
    c.ShutdownWrite();
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(WaitUntil([&] { return !Running(waiting); })) << "a worker outlived the session it served";
    served.push_back(waiting);
  }
  EXPECT_EQ(Results(3), (std::vector<std::string>{"ok", "ok", "ok"}));
  std::sort(served.begin(), served.end());
  EXPECT_EQ(std::unique(served.begin(), served.end()), served.end()) << "a worker served two sessions";
  // A decoy no longer kept has none.
  host.KeepAhead({});
  EXPECT_EQ(host.WaitingAhead(), 0u);
}

// Through the host: sessions at once, more than the waiting workers, are each served by a
// process of their own (copies of the origin made for them), which ends with its session alone.
TEST_F(AheadTest, EachSessionIsServedByAProcessOfItsOwn) {
  EngineHost& host = Host();
  const Module m = TestModule("echo", {{"banner", "hello\r\n"}});
  host.KeepAhead({{m.id, {m.engineFile}, false, m.limits}});
  const int port = Listen(m);
  ASSERT_TRUE(WaitUntil([&] { return host.WaitingAhead() == 1; }));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->Connected());
    EXPECT_EQ(clients.back()->Read(7), "hello\r\n");
  }
  EXPECT_EQ(host.ActiveWorkers(), 4);
  // The four sessions' processes, and perhaps one booted ahead for the next session.
  std::vector<pid_t> serving = ChildProcesses();
  ASSERT_GE(serving.size(), 4u);
  for (size_t ended = 0; ended < clients.size(); ++ended) {
    clients[ended]->ShutdownWrite();
    EXPECT_TRUE(clients[ended]->Closed());
    std::vector<pid_t> gone;
    EXPECT_TRUE(WaitUntil([&] {
      gone.clear();
      for (pid_t p : serving) {
        if (!Running(p)) gone.push_back(p);
      }
      return gone.size() == 1;
    })) << "the end of one session ended " << gone.size() << " processes";
    std::erase(serving, gone.empty() ? 0 : gone[0]);
    // The sessions still open are still served.
    for (size_t open = ended + 1; open < clients.size(); ++open) {
      ASSERT_TRUE(clients[open]->Send("ping"));
      EXPECT_EQ(clients[open]->Read(4), "ping");
    }
  }
  EXPECT_EQ(Results(4), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
}

// A shared listener's route set: the worker has every route's engine ready, and the route the
// client's bytes choose serves the session.
TEST_F(AheadTest, ASharedListenersSessionTakesTheWaitingWorkerOfItsRouteSet) {
  EngineHost& host = Host();
  host.KeepAhead({{"shared/1", {TestEngine(), TestEngine()}, true, {}}});
  const int port = ListenShared([](const std::string&) { return true; });
  ASSERT_TRUE(WaitUntil([&] { return host.WaitingAhead() == 1 && ChildProcesses().size() == 1; }));
  const pid_t waiting = ChildProcesses()[0];
  Client c(port);
  ASSERT_TRUE(c.Send("b-hello"));
  EXPECT_EQ(c.Read(17), "I am beta\nb-hello");
  EXPECT_TRUE(Running(waiting)) << "the session was not served by the waiting worker";
  c.ShutdownWrite();
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(Results(1), std::vector<std::string>{"ok"});
  EXPECT_TRUE(WaitUntil([&] { return !Running(waiting) && host.WaitingAhead() == 1; }));
}

}  // namespace
}  // namespace core
