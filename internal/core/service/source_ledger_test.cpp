#include "core/service/source_ledger.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

using namespace std::chrono_literals;
using Accept = SourceLedger::Accept;
using Clock = SourceLedger::Clock;

const Clock::time_point kNow = Clock::time_point{} + 1h;

// How the address was seen before the moment of the decision.
enum class Seen {
  kNever,
  kBefore,      // a session of it ended in calm, some seconds before the source filled
  kJustBefore,  // one ended in calm, 700 ms before the source filled
  kInAFlood,    // one ended during an earlier flood, 2 s after the source was full
};
// What was let in to be recorded half a second before.
enum class Earlier { kNothing, kItself, kNewcomer };  // kNewcomer: another address, never seen

struct Case {
  const char* rule;
  bool prefix;
  Seen seen;
  int silent, ready, running;  // the address's own, its silent ones accepted 5 s before
  int othersReady;             // ready connections of another address, in the source's share
  int othersFresh;             // silent ones of other addresses, accepted 100 ms before
  int holders, each;           // other addresses holding `each` silent ones accepted 5 s before
  Earlier earlier;
  Accept expected;
};

using enum Seen;
using enum Earlier;
using enum SourceLedger::Accept;

const char* Name(Accept a) {
  return a == kAdmit ? "admit" : a == kRefuse ? "refuse" : "take a place";
}

// One rule a line: whether the source is a prefix, how the address was seen, what it holds
// (silent, ready, running), what the others of its source hold (ready, fresh, and `holders`
// addresses holding `each`), what was let in to be recorded before, and the decision.
constexpr Case kCases[] = {
    {"calm: admitted",                        true,  kNever,       0,  0,  0,  0,  0,   0, 0, kNothing,  kAdmit},
    {"80 held and running: refused",          false, kNever,      40, 20, 20,  0,  0,   0, 0, kNothing,  kRefuse},
    {"79: admitted",                          false, kNever,      40, 20, 19,  0,  0,   0, 0, kNothing,  kAdmit},
    {"so is a /64 address holding 80 silent", true,  kNever,      80,  0,  0,  0,  0,   0, 0, kNothing,  kRefuse},
    {"a /64 address: its part of the share",  true,  kNever,       0,  8,  8,  0,  0,   0, 0, kNothing,  kRefuse},
    {"15 and 40 silent: admitted",            true,  kNever,      40,  8,  7,  0,  0,   0, 0, kNothing,  kAdmit},
    {"IPv4: all of the share is its own",     false, kNever,       0,  8,  8,  0,  0,   0, 0, kNothing,  kAdmit},
    {"share taken: newcomer, to be recorded", true,  kNever,       0,  0,  0, 80,  0,   0, 0, kNothing,  kAdmit},
    {"newcomers share their second",          true,  kNever,       0,  0,  0, 80,  0,   0, 0, kNewcomer, kRefuse},
    {"one seen before has its own second",    true,  kBefore,      0,  0,  0, 80,  0,   0, 0, kNewcomer, kAdmit},
    {"once a second",                         true,  kBefore,      0,  0,  0, 80,  0,   0, 0, kItself,   kRefuse},
    {"seen 0.7 s before the flood: newcomer", true,  kJustBefore,  0,  0,  0, 80,  0,   0, 0, kNewcomer, kRefuse},
    {"seen in an earlier flood: newcomer",    true,  kInAFlood,    0,  0,  0, 80,  0,   0, 0, kNewcomer, kRefuse},
    {"IPv4: its own source, once a second",   false, kBefore,      0,  0,  0, 80,  0,   0, 0, kItself,   kRefuse},
    {"share taken: one ready in it refuses",  true,  kNever,       0,  1,  0, 79,  0,   0, 0, kNothing,  kRefuse},
    {"so does one running",                   true,  kNever,       0,  0,  1, 79,  0,   0, 0, kNothing,  kRefuse},
    {"seen before: recorded all the same",    true,  kBefore,      0,  0,  1, 79,  0,   0, 0, kNothing,  kAdmit},
    {"a silent one is not in the share",      true,  kBefore,      1,  0,  0, 80,  0,   0, 0, kNothing,  kAdmit},
    {"the just accepted are in the share",    true,  kNever,       0,  0,  0, 70, 10,   0, 0, kNewcomer, kRefuse},
    {"those silent longer are not",           true,  kNever,       0,  0,  0, 70,  0,  10, 1, kNewcomer, kAdmit},
    {"held 512: fewer by two takes a place",  true,  kNever,       1,  0,  0,  0,  0, 171, 3, kItself,   kTakePlace},
    {"fewer by one takes it, to be recorded", true,  kNever,       2,  0,  0,  0,  0, 171, 3, kNothing,  kTakePlace},
    {"once a second",                         true,  kNever,       2,  0,  0,  0,  0, 171, 3, kItself,   kRefuse},
    {"as many as the most is refused",        true,  kBefore,      3,  0,  0,  0,  0, 171, 3, kNothing,  kRefuse},
    {"its sessions are not held: a place",    true,  kNever,       0,  0,  3,  0,  0, 171, 3, kNothing,  kTakePlace},
    {"nor recorded, once a second",           true,  kNever,       0,  1,  1,  0,  0, 171, 3, kItself,   kTakePlace},
    {"beside 512 addresses holding one each", true,  kNever,       0,  0,  0,  0,  0, 512, 1, kNothing,  kTakePlace},
    {"in the newcomers' second",              true,  kNever,       0,  0,  0,  0,  0, 512, 1, kNewcomer, kRefuse},
    {"or its own",                            true,  kBefore,      0,  0,  0,  0,  0, 512, 1, kNewcomer, kTakePlace},
    {"held, share taken: the share's record", true,  kNever,       0,  0,  0, 80,  0, 144, 3, kNewcomer, kRefuse},
    {"held, share taken: its own second",     true,  kBefore,      0,  0,  0, 80,  0, 144, 3, kNewcomer, kTakePlace},
};

TEST(SourceLedger, DecidesAtTheAccept) {
  for (const Case& c : kCases) {
    SourceLedger ledger(c.prefix);
    const std::string a = c.prefix ? "fd00::a" : "192.0.2.10";
    int fd = 0;
    const auto session = [&](const std::string& address, Clock::time_point ended) {
      ledger.HoldReady(address);
      ledger.Start(address);
      ledger.Ended(address, ended);
    };
    if (c.seen == Seen::kBefore) session(a, kNow - 5s);
    if (c.seen == Seen::kJustBefore) session(a, kNow - 1200ms);
    if (c.seen == Seen::kInAFlood) {
      for (int i = 0; i < SourceLedger::kShare; ++i) ledger.HoldReady("fd00::f");
      ASSERT_FALSE(ledger.Ready("fd00::f", kNow - 30s)) << c.rule;
      for (int i = 0; i < SourceLedger::kShare; ++i) ledger.LetGoReady("fd00::f");
      session(a, kNow - 28s);
    }
    for (int i = 0; i < c.silent; ++i) ledger.HoldSilent(a, ++fd, kNow - 5s);
    for (int i = 0; i < c.ready + c.running; ++i) ledger.HoldReady(a);
    for (int i = 0; i < c.running; ++i) ledger.Start(a);
    for (int i = 0; i < c.othersReady; ++i) ledger.HoldReady("fd00::1");
    for (int i = 0; i < c.othersFresh; ++i) ledger.HoldSilent("fd00::2:" + std::to_string(i), ++fd, kNow - 100ms);
    for (int h = 0; h < c.holders; ++h) {
      for (int i = 0; i < c.each; ++i) ledger.HoldSilent("fd00::3:" + std::to_string(h), ++fd, kNow - 5s);
    }
    if (c.earlier == Earlier::kItself) ASSERT_NE(ledger.AtAccept(a, kNow - 500ms), Accept::kRefuse) << c.rule;
    if (c.earlier == Earlier::kNewcomer) {
      ASSERT_NE(ledger.AtAccept("fd00::4", kNow - 500ms), Accept::kRefuse) << c.rule;
    }
    EXPECT_STREQ(Name(ledger.AtAccept(a, kNow)), Name(c.expected)) << c.rule;
  }
}

// A ready connection finds the share taken when its source runs and readies kShare, and in a
// prefix also when its own address runs and readies its part of it. At the accept, an address
// whose clients speak counts in its part those just taken, which have not spoken yet; one that
// only holds silent ones is bounded by what it holds.
TEST(SourceLedger, AnAddressOfAPrefixHasPartOfTheShare) {
  SourceLedger prefix(true), address(false);
  for (int i = 0; i < SourceLedger::kAddressShare; ++i) {
    prefix.HoldReady("fd00::a");
    address.HoldReady("192.0.2.10");
  }
  prefix.Start("fd00::a");
  EXPECT_FALSE(prefix.Ready("fd00::a", kNow)) << "its address holds its part";
  EXPECT_TRUE(prefix.Ready("fd00::b", kNow)) << "another address of the prefix has room";
  EXPECT_EQ(prefix.AtAccept("fd00::c", kNow + 5s), Accept::kAdmit) << "and so has a third";
  EXPECT_TRUE(address.Ready("192.0.2.10", kNow)) << "an IPv4 source's share is its address's";
  for (int i = 0; i < SourceLedger::kShare - SourceLedger::kAddressShare - 2; ++i) prefix.HoldReady("fd00::b");
  EXPECT_TRUE(prefix.Ready("fd00::c", kNow));
  EXPECT_FALSE(prefix.Ready("fd00::d", kNow)) << "the prefix's share is taken";

  SourceLedger crowd(true);
  crowd.HoldReady("fd00::e");
  crowd.Start("fd00::e");
  for (int i = 1; i < SourceLedger::kAddressShare; ++i) {
    crowd.HoldSilent("fd00::e", i, kNow - 100ms);
    crowd.HoldSilent("fd00::f", 100 + i, kNow - 100ms);
  }
  EXPECT_EQ(crowd.AtAccept("fd00::e", kNow), Accept::kRefuse) << "its part is taken";
  EXPECT_EQ(crowd.AtAccept("fd00::e", kNow + 200ms), Accept::kAdmit) << "those silent longer are not in it";
  crowd.HoldSilent("fd00::f", 200, kNow - 100ms);
  EXPECT_EQ(crowd.AtAccept("fd00::f", kNow), Accept::kAdmit) << "one that holds silent ones alone";
}

// The place taken is that of the oldest silent connection of the address that holds the most,
// counting what it holds ready; none is taken from an address that holds as many.
TEST(SourceLedger, APlaceIsTakenFromTheAddressThatHoldsTheMost) {
  SourceLedger ledger(true);
  int fd = 0;
  for (int h = 0; h < 100; ++h) {
    for (int i = 0; i < 5; ++i) ledger.HoldSilent("fd00::1:" + std::to_string(h), ++fd, kNow - 5s + h * 1ms);
  }
  ledger.HoldSilent("fd00::2", 1000, kNow - 2s);
  ledger.HoldSilent("fd00::2", 1001, kNow - 3s);
  for (int i = 0; i < 10; ++i) ledger.HoldReady("fd00::2");
  ASSERT_EQ(ledger.Held(), 512);
  EXPECT_EQ(ledger.PlaceOf("fd00::9"), 1001);
  EXPECT_EQ(ledger.PlaceOf("fd00::1:7"), 1001);
  ledger.LetGoSilent("fd00::2", 1001, kNow - 3s);
  ledger.LetGoSilent("fd00::2", 1000, kNow - 2s);
  // Of the addresses holding five, the one whose silent connection is oldest.
  EXPECT_EQ(ledger.PlaceOf("fd00::9"), 1);
  EXPECT_EQ(ledger.PlaceOf("fd00::1:7"), std::nullopt);
}

// A prefix remembers the last kFamiliar addresses it saw in calm, though none is pushed out by a
// burst of new ones, and a ledger remembers a record for its second: what its decisions need once
// it holds nothing.
TEST(SourceLedger, RemembersWhatItsDecisionsNeed) {
  SourceLedger prefix(true), address(false);
  const auto session = [](SourceLedger& l, const std::string& a, Clock::time_point ended) {
    l.HoldReady(a);
    l.Start(a);
    l.Ended(a, ended);
  };
  session(address, "192.0.2.1", kNow - 5s);
  EXPECT_TRUE(address.Idle());
  EXPECT_FALSE(address.Remembers(kNow));
  for (size_t i = 0; i < SourceLedger::kFamiliar; ++i) {
    session(prefix, "fd00::" + std::to_string(i + 1), kNow - 20s + i * 500ms);
  }
  session(prefix, "fd00::101", kNow - 15s);
  session(prefix, "fd00::102", kNow - 5s);
  EXPECT_TRUE(prefix.Idle());
  EXPECT_TRUE(prefix.Remembers(kNow));

  for (int i = 0; i < SourceLedger::kShare; ++i) prefix.HoldReady("fd00::f");
  for (int i = 0; i < SourceLedger::kShare; ++i) {
    address.HoldReady("192.0.2.1");
    address.Start("192.0.2.1");
  }
  EXPECT_EQ(address.AtAccept("192.0.2.1", kNow), Accept::kRefuse) << "it holds its share";
  EXPECT_FALSE(address.Ready("192.0.2.1", kNow)) << "a session of it is refused for its share";
  for (int i = 0; i < SourceLedger::kShare; ++i) address.Ended("192.0.2.1", kNow);
  EXPECT_TRUE(address.Idle());
  EXPECT_TRUE(address.Remembers(kNow + 999ms)) << "the refusal's record";
  EXPECT_FALSE(address.Remembers(kNow + 1s));

  // The first address seen gave its place to the last, 15 s later, not to the one 5 s after it:
  // both are newcomers, which share the second of the others.
  EXPECT_EQ(prefix.AtAccept("fd00::1", kNow), Accept::kAdmit);
  EXPECT_EQ(prefix.AtAccept("fd00::101", kNow), Accept::kRefuse);
  EXPECT_EQ(prefix.AtAccept("fd00::2", kNow), Accept::kAdmit);
  EXPECT_EQ(prefix.AtAccept("fd00::102", kNow), Accept::kAdmit);
}

}  // namespace
}  // namespace core
