#include "core/enginehost/simulation.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/digest.h"

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Key(int i) { return base::Sha256("attacker " + std::to_string(i)); }

TEST(SimulationCache, LeasesHandTheStateOn) {
  SimulationCache cache;
  std::stop_source stop;
  auto first = cache.Acquire(stop.get_token(), Key(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Load(), "");
  ASSERT_TRUE(first->Store(R"({"visits":1})"));
  // A second session of the same attacker waits for the first.
  auto second = std::async(std::launch::async, [&] { return cache.Acquire(stop.get_token(), Key(1)); });
  EXPECT_EQ(second.wait_for(milliseconds(200)), std::future_status::timeout);
  first->Close();
  first->Close();
  auto got = second.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Load(), R"({"visits":1})");
  EXPECT_EQ(first->Store("{}").error().Message(), "simulation transaction is closed");
}

TEST(SimulationCache, AHeldLeaseMakesTheNextOneBusy) {
  SimulationCache cache;
  std::stop_source stop;
  auto held = cache.Acquire(stop.get_token(), Key(1));
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cache.Acquire(stop.get_token(), Key(1)).error().Message(), "simulation transaction is busy");
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(4));
  auto waiting = std::async(std::launch::async, [&] { return cache.Acquire(stop.get_token(), Key(1)); });
  std::this_thread::sleep_for(milliseconds(50));
  stop.request_stop();
  EXPECT_EQ(waiting.get().error().Message(), "context canceled");
}

// A session that finds the state held for the whole wait reads it: it keeps nothing, nor does
// its end give the holder's lease back; once the holder is gone a lease is taken again.
TEST(SimulationCache, AReaderWhileTheStateIsHeldKeepsNothing) {
  SimulationCache cache;
  std::stop_source stop;
  auto held = cache.Acquire(stop.get_token(), Key(1));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Store(R"({"visits":1})"));
  const auto start = std::chrono::steady_clock::now();
  auto reader = cache.AcquireOrRead(stop.get_token(), Key(1));
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(4)) << "it did not wait for the holder";
  EXPECT_TRUE(reader->ReadOnly());
  EXPECT_FALSE(held->ReadOnly());
  EXPECT_EQ(reader->Load(), R"({"visits":1})");
  EXPECT_EQ(reader->Store("[1]").error().Message(), "invalid or oversized simulation state");
  EXPECT_TRUE(reader->Store(R"({"visits":9})"));
  EXPECT_EQ(held->Load(), R"({"visits":1})") << "the reader's state was kept";
  ASSERT_TRUE(held->Store(R"({"visits":2})"));
  reader->Close();
  auto next = std::async(std::launch::async, [&] { return cache.AcquireOrRead(stop.get_token(), Key(1)); });
  EXPECT_EQ(next.wait_for(milliseconds(200)), std::future_status::timeout) << "the reader gave the lease back";
  held->Close();
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ReadOnly());
  EXPECT_EQ(got->Load(), R"({"visits":2})");
}

TEST(SimulationCache, StatesMustBeSmallObjects) {
  SimulationCache cache;
  auto lease = cache.Acquire({}, Key(1));
  ASSERT_TRUE(lease);
  for (const std::string& bad : {std::string("[1]"), std::string("null"), "{\"a\":\"" + std::string(16377, 'x') + "\"}"}) {
    EXPECT_EQ(lease->Store(bad).error().Message(), "invalid or oversized simulation state") << bad.size();
  }
  EXPECT_TRUE(lease->Store(" {\"a\":\"" + std::string(16375, 'x') + "\"}")) << "16,384 bytes";
}

TEST(SimulationCache, PruningAndEviction) {
  SimulationCache cache;
  {
    auto lease = cache.Acquire({}, Key(1));
    ASSERT_TRUE(lease);
  }
  const base::Time touched = base::Now();
  cache.Prune(touched.Add(seconds(599)));
  EXPECT_EQ(cache.size(), 1u);
  cache.Prune(touched.Add(seconds(600)));
  EXPECT_EQ(cache.size(), 0u);

  // 127 leased entries and one free one: a new key evicts the free one.
  std::vector<SimulationLease> held;
  for (int i = 0; i < 127; ++i) held.push_back(*cache.Acquire({}, Key(100 + i)));
  ASSERT_TRUE(cache.Acquire({}, Key(1)));
  ASSERT_EQ(cache.size(), 128u);
  auto taken = cache.Acquire({}, Key(2));
  ASSERT_TRUE(taken);
  EXPECT_EQ(cache.size(), 128u);
  // Now all 128 are leased.
  EXPECT_EQ(cache.Acquire({}, Key(3)).error().Message(), "simulation capacity reached");
  // Emptying the cache leaves held leases working.
  cache.clear();
  EXPECT_TRUE(held[0].Store("{}"));
  held.clear();
}

TEST(SimulationKey, EveryPartOfTheDecoyAndTheAttackerCounts) {
  Session s;
  s.NetworkID = "v2:abc";
  s.IP = "192.0.2.7";
  s.module.id = "router";
  s.module.simulationVersion = 1;
  s.module.persona = {{"hostname", "gw"}};
  const std::string digest = base::Sha256("engine");
  const std::string key = SimulationKey(s, digest);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(SimulationKey(s, digest), key);
  const std::function<void(Session&)> changes[] = {
      [](Session& x) { x.NetworkID = "v2:other"; },
      [](Session& x) { x.SourceMAC = "02:00:00:00:00:01"; },
      [](Session& x) { x.module.persona["hostname"] = "gw2"; },
      [](Session& x) { x.module.httpRules = "routes: []"; },
      [](Session& x) { x.module.commands = {{"id", "uid=0"}}; },
  };
  for (const auto& change : changes) {
    Session other;
    other.NetworkID = s.NetworkID;
    other.IP = s.IP;
    other.module = s.module;
    change(other);
    EXPECT_NE(SimulationKey(other, digest), key);
  }
  EXPECT_NE(SimulationKey(s, base::Sha256("engine 2")), key);
  // The rules given as a file of that name are the same decoy.
  Session with_file;
  with_file.NetworkID = s.NetworkID;
  with_file.IP = s.IP;
  with_file.module = s.module;
  with_file.module.httpRules = "routes: []";
  Session as_file;
  as_file.NetworkID = s.NetworkID;
  as_file.IP = s.IP;
  as_file.module = s.module;
  as_file.module.files = {{"http-routes.yaml", "routes: []"}};
  EXPECT_EQ(SimulationKey(with_file, digest), SimulationKey(as_file, digest));
}

}  // namespace
}  // namespace core
