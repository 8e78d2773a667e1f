// Debian's smbclient and nmap against the engine, through a loopback relay that calls the
// engine as the worker does.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/process.h"
#include "sdk/clock.h"
#include "sdk/sha256.h"
#include "smb/smb.h"
#include "smb/testing/relay.h"

namespace smb {
namespace {

namespace fs = std::filesystem;

sdk::StringMap Observe() { return {{"hostname", "FILESERVER"}, {"share", "public"}, {"identity", "installation-1"}}; }

sdk::StringMap Configured() {
  sdk::StringMap p = Observe();
  p["authentication"] = "configured";
  p["username"] = "alice";
  p["password"] = "Wonder land 7";
  return p;
}

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vs-smb-peer-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // An empty configuration keeps the machine's smb.conf out of the test.
    std::ofstream(dir_ / "smb.conf").close();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Serve(sdk::StringMap persona, uint16_t port = 0) {
    auto r = testing::Relay::Start(Step, std::move(persona), port);
    ASSERT_TRUE(r) << r.error().Message();
    relay_ = std::move(*r);
  }

  struct Run {
    bool ok = false;
    std::string out;
  };
  Run Command(std::vector<std::string> args) {
    // smbclient reports on standard error too; keep both.
    std::vector<std::string> shell = {"/bin/sh", "-c", ""};
    for (const std::string& a : args) shell[2] += "'" + a + "' ";
    shell[2] += "2>&1";
    auto r = base::RunCommand(shell, std::chrono::seconds(60), 1 << 20);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {};
    return {r->status.Success(), r->out};
  }
  Run Smbclient(std::vector<std::string> args) {
    std::vector<std::string> all = {"smbclient", "-s", (dir_ / "smb.conf").string(), "-p",
                                    std::to_string(relay_->Port())};
    all.insert(all.end(), args.begin(), args.end());
    return Command(all);
  }

  // The events so far whose evidence holds text.
  size_t EventsWith(std::string_view text) {
    size_t n = 0;
    for (const sdk::Event& e : relay_->Events()) n += e.evidence.find(text) != std::string::npos;
    return n;
  }
  std::string AllEvidence() {
    std::string out;
    for (const sdk::Event& e : relay_->Events()) out += e.summary + " | " + e.evidence + "\n";
    return out;
  }

  fs::path dir_;
  std::unique_ptr<testing::Relay> relay_;
};

TEST_F(Peers, SmbclientListsTheShares) {
  Serve(Observe());
  const Run r = Smbclient({"-L", "//127.0.0.1", "-N"});
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_NE(r.out.find("public          Disk"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("IPC$            IPC       Remote IPC"), std::string::npos) << r.out;
  EXPECT_EQ(EventsWith("rpc=NetShareEnumAll"), 1u) << AllEvidence();
  EXPECT_EQ(EventsWith("no response offered; accepted as simulated guest"), 1u) << AllEvidence();
  EXPECT_TRUE(relay_->Failures().empty()) << relay_->Failures().front();
}

TEST_F(Peers, SmbclientListsAndFetches) {
  Serve(Observe());
  const Run r = Smbclient({"//127.0.0.1/public", "-N", "-c", "lcd " + dir_.string() + "; ls; get readme.txt"});
  EXPECT_TRUE(r.ok) << r.out;
  // The file was written at the server's boot, which smbclient shows in UTC.
  const size_t listed = r.out.find("readme.txt                          A       32  ");
  ASSERT_NE(listed, std::string::npos) << r.out;
  struct tm shown {};
  ASSERT_NE(strptime(r.out.c_str() + listed + 48, "%a %b %d %H:%M:%S %Y", &shown), nullptr) << r.out;
  sdk::Input decoy;
  decoy.persona = Observe();
  EXPECT_EQ(timegm(&shown), sdk::BootUnixNanos(decoy) / sdk::kNanosPerSecond) << r.out;
  std::ifstream got(dir_ / "readme.txt", std::ios::binary);
  std::stringstream content;
  content << got.rdbuf();
  EXPECT_EQ(content.str(), "Home file server\r\nPublic share\r\n");
  EXPECT_EQ(EventsWith("SMB2 command=8 path=\"readme.txt\" offset=0 bytes=32"), 1u) << AllEvidence();
  EXPECT_GE(EventsWith("SMB2 command=14 path=\"\" pattern=\"*\""), 1u) << AllEvidence();
  EXPECT_TRUE(relay_->Failures().empty()) << relay_->Failures().front();
}

TEST_F(Peers, SmbclientPasswordSignInIsCapturedAsAChallengeResponse) {
  Serve(Observe());
  std::ofstream(dir_ / "payload.bat") << "echo owned\r\n";
  const Run r = Smbclient({"//127.0.0.1/public", "-U", "mallory%Summer2024!", "-c",
                           "lcd " + dir_.string() + "; put payload.bat; ls; rm payload.bat; ls"});
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_NE(r.out.find("payload.bat"), std::string::npos) << r.out;
  const std::string evidence = AllEvidence();
  EXPECT_EQ(evidence.find("Summer2024!"), std::string::npos) << "the password never travels: " << evidence;
  EXPECT_EQ(EventsWith("username=\"mallory\" domain=\"WORKGROUP\" auth_response=\""), 1u) << evidence;
  EXPECT_EQ(EventsWith("sha256=" + sdk::SHA256Hex("echo owned\r\n")), 1u) << evidence;
  bool executable = false, deleted = false;
  for (const sdk::Event& e : relay_->Events()) {
    executable = executable || (e.detection == "risk.execution" && e.evidence.find("payload.bat") != std::string::npos);
    deleted = deleted || e.summary == "Deleted a file on the simulated share";
  }
  EXPECT_TRUE(executable) << evidence;
  EXPECT_TRUE(deleted) << evidence;
  EXPECT_TRUE(relay_->Failures().empty()) << relay_->Failures().front();
}

TEST_F(Peers, SmbclientMakesFoldersAndListsAnEmptiedShare) {
  Serve(Observe());
  const Run r =
      Smbclient({"//127.0.0.1/public", "-N", "-c", "mkdir docs; ls; cd docs; ls; cd ..; rmdir docs; rm readme.txt; ls"});
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_EQ(r.out.find("NT_STATUS"), std::string::npos) << r.out;
  // Three listings: the root with the new folder, the folder, and the emptied root.
  const std::regex dot(R"((?:^|\n)  \.   +D +0  )"), dotdot(R"(\n  \.\.   +D +0  )"), folder(R"(\n  docs   +D +0  )");
  const auto count = [&](const std::regex& re) {
    return std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count(dot), 3) << r.out;
  EXPECT_EQ(count(dotdot), 3) << r.out;
  EXPECT_EQ(count(folder), 1) << r.out;
  bool removed = false;
  for (const sdk::Event& e : relay_->Events()) {
    removed = removed || (e.summary == "Deleted a file on the simulated share" && e.evidence.ends_with("path=\"docs\""));
  }
  EXPECT_TRUE(removed) << AllEvidence();
  EXPECT_TRUE(relay_->Failures().empty()) << relay_->Failures().front();
}

TEST_F(Peers, SmbclientWithConfiguredCredentialsSignsTheSession) {
  Serve(Configured());
  Run r =
      Smbclient({"//127.0.0.1/public", "-U", "alice%Wonder land 7", "-c", "lcd " + dir_.string() + "; get readme.txt"});
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "readme.txt"));
  EXPECT_EQ(EventsWith("path=\"readme.txt\" offset=0 bytes=32"), 1u) << AllEvidence();

  r = Smbclient({"//127.0.0.1/public", "-U", "alice%wonder land 7", "-c", "ls"});
  EXPECT_FALSE(r.ok) << r.out;
  EXPECT_NE(r.out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << r.out;
  r = Smbclient({"-L", "//127.0.0.1", "-N"});
  EXPECT_FALSE(r.ok) << r.out;
  EXPECT_TRUE(relay_->Failures().empty()) << relay_->Failures().front();
}

TEST_F(Peers, NmapReadsDialectsAndSigning) {
  struct Case {
    sdk::StringMap persona;
    const char* signing;
  } cases[] = {{Observe(), "Message signing enabled but not required"},
               {Configured(), "Message signing enabled and required"}};
  for (const Case& tc : cases) {
    // The scripts look for SMB on port 445; elsewhere they need to be told the port.
    auto at445 = testing::Relay::Start(Step, tc.persona, 445);
    if (at445) {
      relay_ = std::move(*at445);
    } else {
      Serve(tc.persona);
    }
    const std::string port = std::to_string(relay_->Port());
    std::vector<std::string> args = {"nmap", "-n", "-Pn", "-p", port, "--script", "smb2-security-mode,smb-protocols"};
    if (!at445) args.insert(args.end(), {"--script-args", "smbport=" + port});
    args.push_back("127.0.0.1");
    const Run r = Command(args);
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_NE(r.out.find("smb-protocols: \n|   dialects: \n|     202\n|_    210"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("|   210: \n|_    ") + tc.signing), std::string::npos) << r.out;
    EXPECT_GE(EventsWith("dialect=0x0210"), 1u) << AllEvidence();
    EXPECT_TRUE(relay_->Failures().empty()) << relay_->Failures().front();
    relay_.reset();
  }
}

}  // namespace
}  // namespace smb
