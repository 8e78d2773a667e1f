#include "core/config/helpers.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Allowed, HomeNetworksAndLoopback) {
  Config cfg = DefaultConfig();
  cfg.allowedNetworks = {"192.168.1.0/24", "not a network", "fd00::/8"};
  struct Case {
    const char* source;
    bool want;
  } cases[] = {
      {"192.168.1.77", true},   {"192.168.2.1", false}, {"::ffff:192.168.1.9", true}, {"fd12::5", true},
      {"fd12::5%eth0", true},   {"fe80::1%eth0", false}, {"127.0.0.1", true},         {"::1", true},
      {"host.example", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(c.source, cfg), c.want) << c.source;
  cfg.allowedNetworks.push_back("fe80::/10");
  EXPECT_TRUE(Allowed("fe80::1%eth0", cfg));
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, EnvironmentThenTheUserConfigurationDirectory) {
  const std::string base = ::testing::TempDir() + "/datadir-" + ID();
  ScopedEnv xdg("XDG_CONFIG_HOME", base);
  {
    ScopedEnv current("VELLASTONE_DATA", "/srv/vs");
    ScopedEnv earlier("ORLENQUIST_DATA", "/srv/oq");
    EXPECT_EQ(DataDir(), "/srv/vs");
  }
  {
    ScopedEnv current("VELLASTONE_DATA", "");
    ScopedEnv earlier("ORLENQUIST_DATA", "/srv/oq");
    EXPECT_EQ(DataDir(), "/srv/oq");
  }
  ScopedEnv current("VELLASTONE_DATA", std::nullopt);
  ScopedEnv earlier("ORLENQUIST_DATA", std::nullopt);
  EXPECT_EQ(DataDir(), base + "/Vellastone");
  ScopedEnv noXDG("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(DataDir(), "/home/someone/.config/Vellastone");
}

TEST(Helpers, IdentifiersAndJSON) {
  const std::string id = ID();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(ID(), id);
  EXPECT_EQ(JSON(Endpoint{"tcp", 22}), R"({"transport":"tcp","port":22})");
  EXPECT_EQ(JSON(std::string("<b>")), R"("\u003cb\u003e")");
}

}  // namespace
}  // namespace core
