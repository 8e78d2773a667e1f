#include "binder/policy.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/json.h"
#include "binder/socket.h"

namespace binder {
namespace {

namespace fs = std::filesystem;

constexpr char kAddressRule[] = "binding policy requires explicit IP addresses and ports 1–1023";

BindPolicy Valid() {
  BindPolicy p;
  p.uid = 1000;
  p.gid = 1000;
  p.socket = "/home/owner/.config/Vellastone/binding.sock";
  p.addresses = {"127.0.0.1:80", "udp 192.168.1.10:53"};
  p.clientExecutable = "/opt/vellastone/vellastone-pot";
  p.clientSha256 = std::string(64, 'a');
  return p;
}

TEST(Policy, Validation) {
  struct Case {
    const char* name;
    std::function<void(BindPolicy&)> edit;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](BindPolicy&) {}, ""},
      {"64 entries", [](BindPolicy& p) { p.addresses.assign(64, "127.0.0.1:80"); }, ""},
      {"65 entries", [](BindPolicy& p) { p.addresses.assign(65, "127.0.0.1:80"); }, "invalid binding policy"},
      {"no entries", [](BindPolicy& p) { p.addresses.clear(); }, "invalid binding policy"},
      {"uid 0", [](BindPolicy& p) { p.uid = 0; }, "invalid binding policy"},
      {"negative uid", [](BindPolicy& p) { p.uid = -5; }, "invalid binding policy"},
      // The system reads (uid_t)-1 as "leave unchanged": the helper would stay root.
      {"uid 4294967295", [](BindPolicy& p) { p.uid = 4294967295; }, "invalid binding policy"},
      // Would wrap around to 1000 as a uid_t.
      {"uid above 32 bits", [](BindPolicy& p) { p.uid = 4294967296 + 1000; }, "invalid binding policy"},
      {"relative socket", [](BindPolicy& p) { p.socket = "data/binding.sock"; }, "invalid binding policy"},
      {"socket name with a suffix", [](BindPolicy& p) { p.socket = "/data/binding.sock.old"; }, "invalid binding policy"},
      {"socket with a trailing slash", [](BindPolicy& p) { p.socket = "/data/binding.sock/"; }, "invalid binding policy"},
      {"other socket name", [](BindPolicy& p) { p.socket = "/data/service.sock"; }, "invalid binding policy"},
      {"gid and client identity untested here",
       [](BindPolicy& p) {
         p.gid = 0;
         p.clientExecutable.clear();
         p.clientSha256.clear();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BindPolicy p = Valid();
    c.edit(p);
    auto r = ValidateBindPolicy(p);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
}

TEST(Policy, ApprovedBindings) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:1", true},
      {"udp 192.168.1.10:1023", true},
      {"[2001:db8::1]:443", true},
      {"udp [fd00::5]:53", true},
      {"127.0.0.1:0", false},
      {"127.0.0.1:1024", false},
      {"127.0.0.1:+80", false},
      {"127.0.0.1:", false},
      {"127.0.0.1", false},
      {"0.0.0.0:80", false},
      {"[::]:80", false},
      {"[::ffff:0.0.0.0]:80", false},
      {"udp 0.0.0.0:53", false},
      {"udp [::]:53", false},
      {"224.0.0.251:5353", false},
      {"[ff02::fb]:53", false},
      {"localhost:80", false},
      {"udp  192.168.1.10:53", false},  // a second blank after the prefix
      {"UDP 192.168.1.10:53", false},
      {"tcp 192.168.1.10:53", false},
      {"::1:80", false},                // IPv6 without brackets
      {"[fe80::1%eth0]:80", false},     // zone
      {"192.168.001.10:80", false},
      {"[2001:db8::1]80", false},
  };
  for (const auto& [entry, ok] : cases) {
    SCOPED_TRACE(entry);
    BindPolicy p = Valid();
    p.addresses.push_back(entry);
    auto r = ValidateBindPolicy(p);
    EXPECT_EQ(r ? "" : r.error().Message(), ok ? "" : kAddressRule);
  }
}

TEST(Policy, DecodingIgnoresLetterCaseAndUnknownMembers) {
  auto p = DecodeBindPolicy(R"({"UID": 1000, "Gid": 100, "SOCKET": "/d/binding.sock", "addresses": ["127.0.0.1:80"],
                               "clientexecutable": "/bin/pot", "ClientSHA256": "ab", "comment": "ignored"})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->uid, 1000);
  EXPECT_EQ(p->gid, 100);
  EXPECT_EQ(p->socket, "/d/binding.sock");
  EXPECT_EQ(p->addresses, std::vector<std::string>{"127.0.0.1:80"});
  EXPECT_EQ(p->clientExecutable, "/bin/pot");
  EXPECT_EQ(p->clientSha256, "ab");

  auto later = DecodeBindPolicy(R"({"uid": 1, "UID": 2})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->uid, 2);

  auto absent = DecodeBindPolicy("{}");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->uid, 0);
  EXPECT_FALSE(ValidateBindPolicy(*absent));

  for (const char* bad : {R"({"uid": "1000"})", R"({"uid": 1000.5})", R"({"addresses": "127.0.0.1:80"})", "[]",
                          R"({"uid": 1000)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBindPolicy(bad));
  }
}

class PolicyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to own files as root and as another account";
    char tmpl[] = "/tmp/vs-binder-XXXXXX";
    root_ = mkdtemp(tmpl);
    nobody_ = getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  std::string Write(const std::string& text, mode_t mode) {
    const std::string path = root_ + "/policy.json";
    EXPECT_TRUE(base::WriteFileAtomic(path, text));
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string root_;
  const passwd* nobody_ = nullptr;
};

TEST_F(PolicyFiles, OnlyAnAdministratorOwnedFileIsRead) {
  const std::string text = base::json::Encode(Valid());
  auto readable = ReadBindPolicy(Write(text, 0640));
  ASSERT_TRUE(readable) << readable.error().Message();
  EXPECT_EQ(readable->addresses, Valid().addresses);

  for (mode_t mode : {0620, 0602}) {
    auto r = ReadBindPolicy(Write(text, mode));
    ASSERT_FALSE(r) << std::oct << mode;
    EXPECT_EQ(r.error().Message(), "binding policy must be administrator-owned and not user-writable");
  }
  const std::string path = Write(text, 0600);
  ASSERT_EQ(chown(path.c_str(), nobody_->pw_uid, 0), 0);
  auto foreign = ReadBindPolicy(path);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "binding policy must be administrator-owned and not user-writable");

  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  auto fifo = ReadBindPolicy(root_ + "/fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "binding policy must be administrator-owned and not user-writable");

  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(symlink(path.c_str(), (root_ + "/link").c_str()), 0);
  auto link = ReadBindPolicy(root_ + "/link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "open " + root_ + "/link: too many levels of symbolic links");

  auto missing = ReadBindPolicy(root_ + "/missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + root_ + "/missing.json: no such file or directory");
}

TEST_F(PolicyFiles, ThePolicyIsAtMost16384Bytes) {
  const std::string text = base::json::Encode(Valid());
  const std::string largest = text + std::string(kMaxPolicy - text.size(), ' ');
  auto fits = ReadBindPolicy(Write(largest, 0600));
  EXPECT_TRUE(fits) << fits.error().Message();
  auto over = ReadBindPolicy(Write(largest + " ", 0600));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "binding policy too large");
}

TEST_F(PolicyFiles, TheSocketDirectoryIsPrivateToTheAccount) {
  const std::string dir = root_ + "/data";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir.c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
  EXPECT_TRUE(OpenBindingDirectory(dir, nobody_->pw_uid));

  auto other = OpenBindingDirectory(dir, nobody_->pw_uid - 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "port helper data directory must be private and owned by the approved user");
  ASSERT_EQ(chmod(dir.c_str(), 0710), 0);
  auto shared = OpenBindingDirectory(dir, nobody_->pw_uid);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().Message(), "port helper data directory must be private and owned by the approved user");

  ASSERT_EQ(symlink(dir.c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_FALSE(OpenBindingDirectory(root_ + "/link", nobody_->pw_uid));
}

TEST_F(PolicyFiles, TheSocketReplacesALeftoverOneAndNothingElse) {
  const std::string name = root_ + "/binding.sock";
  ASSERT_TRUE(base::WriteFileAtomic(name, "not a socket"));
  auto refused = ListenBindingSocket(name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "binding socket path is not a socket");
  EXPECT_TRUE(fs::is_regular_file(name));
  ASSERT_EQ(unlink(name.c_str()), 0);

  // A leftover socket of an earlier run gives way: the name reaches the new listener.
  auto earlier = ListenBindingSocket(name);
  ASSERT_TRUE(earlier) << earlier.error().Message();
  earlier->reset();
  auto fresh = ListenBindingSocket(name);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  base::Fd caller(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
  EXPECT_EQ(connect(caller.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << base::SysText(errno);

  ASSERT_TRUE(SecureBindingSocket(name, nobody_->pw_uid));
  struct stat st {};
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, nobody_->pw_uid);
  EXPECT_EQ(st.st_gid, 0u) << "the group stays";

  ASSERT_EQ(unlink(name.c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(name, "x"));
  auto file = SecureBindingSocket(name, nobody_->pw_uid);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "binding path is not a socket");
}

}  // namespace
}  // namespace binder
