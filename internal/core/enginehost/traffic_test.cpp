#include "core/enginehost/traffic.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::Time kStart = base::Time::FromUnix(1'800'000'000);

// Datagrams admitted out of n at one instant.
int Admitted(TrafficPolicy& p, int n, const std::function<std::pair<std::string, std::string>(int)>& from,
             base::Time at = kStart) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto [module, sender] = from(i);
    ok += p.AdmitUdp(module, sender, at);
  }
  return ok;
}

TEST(TrafficPolicy, TheGlobalBucket) {
  TrafficPolicy p;
  // Spread over decoys and /24 networks so that only the global bucket can refuse.
  const auto spread = [](int i) {
    return std::pair{"m" + std::to_string(i), "10.0." + std::to_string(i) + ".1"};
  };
  EXPECT_EQ(Admitted(p, 17, spread), 16);
  EXPECT_EQ(Admitted(p, 2, [&](int i) { return spread(100 + i); }, kStart.Add(milliseconds(125))), 1);
}

TEST(TrafficPolicy, OneSenderAndItsNeighbours) {
  TrafficPolicy p;
  const auto one = [](int i) { return std::pair{"m" + std::to_string(i), std::string("192.0.2.7")}; };
  EXPECT_EQ(Admitted(p, 6, one), 4);
  EXPECT_EQ(Admitted(p, 3, one, kStart.Add(seconds(1))), 2);

  TrafficPolicy q;
  const auto neighbours = [](int i) { return std::pair{"m" + std::to_string(i), "192.0.2." + std::to_string(i)}; };
  EXPECT_EQ(Admitted(q, 10, neighbours), 8);
  EXPECT_EQ(Admitted(q, 10, [&](int i) { return neighbours(20 + i); }, kStart.Add(seconds(1))), 4);
}

TEST(TrafficPolicy, ARefusalChargesTheBucketsBeforeIt) {
  TrafficPolicy p;
  // Eight neighbours empty their prefix bucket.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.AdmitUdp("m" + std::to_string(i), "192.0.2." + std::to_string(i), kStart));
  const base::Time t = kStart.Add(milliseconds(200));
  EXPECT_FALSE(p.AdmitUdp("other", "192.0.2.50", t));
  // The refused datagram took a token of "module/other": 7 of 8 pass from elsewhere while the
  // global bucket still holds more.
  int other = 0;
  for (int i = 0; i < 8; ++i) other += p.AdmitUdp("other", "10." + std::to_string(i) + ".0.1", t);
  EXPECT_EQ(other, 7);
}

TEST(TrafficPolicy, RepeatedEvents) {
  TrafficPolicy p;
  EXPECT_TRUE(p.RecordUdp("n/snmp/192.0.2.7/probe/service.probe", kStart));
  EXPECT_FALSE(p.RecordUdp("n/snmp/192.0.2.7/probe/service.probe", kStart.Add(seconds(59))));
  EXPECT_TRUE(p.RecordUdp("n/snmp/192.0.2.7/probe/service.probe", kStart.Add(seconds(60))));
  TrafficPolicy q;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(q.RecordUdp("k" + std::to_string(i), kStart));
  EXPECT_FALSE(q.RecordUdp("k1024", kStart.Add(seconds(1))));
}

}  // namespace
}  // namespace core
