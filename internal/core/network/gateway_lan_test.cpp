// The gateway's identity on the simulated home network, listed as the unprivileged service lists
// it: a gateway missing from the neighbour table is learnt again, one that does not answer is not.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "core/network/network.h"
#include "testlan/testlan.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr char kGateway[] = "192.168.77.1";

class GatewayLan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = testlan::Lan::Build({});
    ASSERT_TRUE(built) << built.error().Message();
    lan_ = std::move(*built);
  }

  // This computer's LAN address as a thread of nobody lists it. The raw calls drop the privileges
  // of that thread alone, where the library's would drop them for the whole test.
  Network Home() {
    std::vector<Network> nets;
    std::thread([&] {
      const long nobody = 65534;
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, nobody, nobody, nobody) != 0 ||
          ::syscall(SYS_setresuid, nobody, nobody, nobody) != 0) {
        ADD_FAILURE() << "drop privileges: " << base::SysText(errno);
        return;
      }
      nets = ListNetworks();
    }).join();
    for (const Network& n : nets) {
      if (n.name == testlan::Lan::kInterface && n.address == lan_->Spec().self) return n;
    }
    ADD_FAILURE() << "no network of " << lan_->Spec().self;
    return {};
  }

  // What this computer's neighbour table holds for the gateway: "" for nothing, else its states.
  static std::string Entry() {
    auto out = base::RunCommand({"/usr/sbin/ip", "-j", "neigh", "show", kGateway, "dev", testlan::Lan::kInterface}, 5s,
                                1 << 16);
    const auto list = base::json::Parse(out ? out->out : "");
    if (!list || !list->is_array() || list->empty()) return "";
    return (*list)[0].value("state", base::json::Value::array()).dump();
  }
  static void Forget() {
    auto out = base::RunCommand({"/usr/sbin/ip", "neigh", "del", kGateway, "dev", testlan::Lan::kInterface}, 5s, 1 << 16);
    ASSERT_TRUE(out && out->status.Success());
    ASSERT_EQ(Entry(), "");
  }
  void Gateway(const char* state) {
    auto out = lan_->RunIn("gateway", {"/usr/sbin/ip", "link", "set", "eth0", state});
    ASSERT_TRUE(out && out->status.Success()) << state;
  }

  std::unique_ptr<testlan::Lan> lan_;
};

TEST_F(GatewayLan, AGatewayMissingFromTheTableIsLearntAgain) {
  // Nothing has talked to the gateway yet, as on a computer that has just joined the network.
  ASSERT_EQ(Entry(), "");
  const Network first = Home();
  EXPECT_TRUE(first.verified);
  EXPECT_EQ(first.gateway, kGateway);
  EXPECT_EQ(first.gatewayMac, lan_->Mac("gateway"));
  EXPECT_FALSE(first.fingerprint.empty());
  // The kernel drops the entry (as it does when a sweep of the subnet fills the table): the same
  // network, with the same identity.
  Forget();
  EXPECT_EQ(Home(), first);
}

TEST_F(GatewayLan, AGatewayThatIsGoneLeavesTheNetworkUnverifiedUntilItAnswers) {
  const Network home = Home();
  ASSERT_TRUE(home.verified);
  Gateway("down");
  Forget();
  const Network gone = Home();
  EXPECT_EQ(gone.gateway, kGateway);
  EXPECT_EQ(gone.gatewayMac, "");
  EXPECT_FALSE(gone.verified);
  EXPECT_EQ(gone.fingerprint, "");
  // The kernel gives up on it after its last request; asked again, the gateway that is back answers.
  for (int i = 0; i < 100 && Entry().find("FAILED") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_NE(Entry().find("FAILED"), std::string::npos) << Entry();
  Gateway("up");
  EXPECT_EQ(Home(), home);
}

}  // namespace
}  // namespace core
