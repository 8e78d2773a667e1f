#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Opts {
  std::string data = "/default";
  bool check = false;
  int64_t port = 0;
  FlagSet set{"prog"};
  Opts() {
    set.String("data", &data, "Data directory");
    set.Bool("update-check", &check, "Probe only");
    set.Int("port", &port, "Port");
  }
};

TEST(Flags, GivenFlags) {
  Opts o;
  ASSERT_TRUE(o.set.Parse({"-port=0", "--update-check", "x", "-data", "/a"}));
  EXPECT_TRUE(o.set.Given("port"));  // given with its default value
  EXPECT_TRUE(o.set.Given("update-check"));
  EXPECT_FALSE(o.set.Given("data"));  // after the flags
  ASSERT_TRUE(o.set.Parse({"-data", "/b"}));
  EXPECT_FALSE(o.set.Given("port"));
  EXPECT_TRUE(o.set.Given("data"));
}

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string data;
    bool check;
    int64_t port;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/default", false, 0, {}},
      {{"-data", "/a"}, "/a", false, 0, {}},
      {{"--data", "/a"}, "/a", false, 0, {}},
      {{"-data=/a=b"}, "/a=b", false, 0, {}},
      {{"--data=", "-update-check"}, "", true, 0, {}},
      {{"--update-check=false", "-port", "-5"}, "/default", false, -5, {}},
      {{"-update-check", "x", "-data", "/a"}, "/default", true, 0, {"x", "-data", "/a"}},
      {{"--", "-data"}, "/default", false, 0, {"-data"}},
  };
  for (auto& c : cases) {
    Opts o;
    auto r = o.set.Parse(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(o.check, c.check);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(r->rest, c.rest);
    EXPECT_FALSE(r->help);
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"-update-check=maybe"}, "invalid boolean value \"maybe\" for -update-check: parse error"},
      {{"-port", "12x"}, "invalid value \"12x\" for flag -port: parse error"},
      {{"---data"}, "bad flag syntax: ---data"},
  };
  for (auto& c : cases) {
    Opts o;
    auto r = o.set.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Flags, HelpAndUsage) {
  Opts o;
  auto r = o.set.Parse({"--help"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->help);
  EXPECT_EQ(o.set.Usage(),
            "Usage of prog:\n  -data string\n    \tData directory (default \"/default\")\n  -port int\n    \tPort\n"
            "  -update-check\n    \tProbe only\n");
}

}  // namespace
}  // namespace base
