#include "core/ipc/ipc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/digest.h"
#include "base/net.h"
#include "base/strings.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Fd ListenUnix(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A stand-in port helper: serves one connection, answering with the text and descriptors the test
// chooses.
class FakeHelper {
 public:
  using Answer = std::function<void(int conn, const std::string& request)>;
  FakeHelper(const std::string& data_dir, Answer answer)
      : path_(base::JoinPath(data_dir, "binding.sock")), listener_(ListenUnix(path_)), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      base::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      std::string request;
      char c;
      while (::read(conn.get(), &c, 1) == 1 && c != '\n') request += c;
      request_ = request;
      answer_(conn.get(), request);
    });
  }
  ~FakeHelper() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(path_.c_str());
  }
  std::string Request() const { return request_; }

  static void Send(int conn, const std::string& text, std::vector<int> fds = {}) {
    (void)base::SendMessage(conn, text, fds);
  }

 private:
  std::string path_;
  base::Fd listener_;
  Answer answer_;
  std::string request_;
  std::thread thread_;
};

class IPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-ipc-XXXXXX";
    root_ = mkdtemp(tmpl);
    data_ = root_ + "/data";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, data_;
};

TEST_F(IPCTest, SocketPathRule) {
  EXPECT_EQ(IPCPath(data_), data_ + "/service.sock");
  // A link to the same directory gives the same path.
  ASSERT_EQ(symlink(data_.c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_EQ(IPCPath(root_ + "/link"), data_ + "/service.sock");
  EXPECT_EQ(ProfileIdentity(root_ + "/link"), base::Sha256Hex(data_));

  // 99 bytes stay inside; 100 move under /tmp.
  const std::string base_dir = root_ + "/";
  const std::string fits = base_dir + std::string(99 - base_dir.size() - std::string("/service.sock").size(), 'a');
  ASSERT_EQ((fits + "/service.sock").size(), 99u);
  EXPECT_EQ(IPCPath(fits), fits + "/service.sock");
  const std::string longer = fits + "b";
  const std::string digest = base::HexEncode(base::Sha256(longer).substr(0, 12));
  const std::string moved = "/tmp/vellastone-" + std::to_string(getuid()) + "-" + digest + "/service.sock";
  EXPECT_EQ(IPCPath(longer), moved);

  // A socket under the earlier name for the same user and directory wins.
  const std::string earlier_dir = "/tmp/orlenquist-" + std::to_string(getuid()) + "-" + digest;
  ASSERT_EQ(mkdir(earlier_dir.c_str(), 0700), 0);
  base::Fd l = ListenUnix(earlier_dir + "/service.sock");
  EXPECT_EQ(IPCPath(longer), earlier_dir + "/service.sock");
  fs::remove_all(earlier_dir);
}

TEST_F(IPCTest, ListenIPCNeedsAPrivateDirectoryAndMakesAPrivateSocket) {
  ASSERT_EQ(chmod(data_.c_str(), 0755), 0);
  auto shared = ListenIPC(data_);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().Message(), "local API directory must be private and owned by the current user");
  ASSERT_EQ(chmod(data_.c_str(), 0700), 0);

  // A stale socket file from a killed service is replaced.
  { base::Fd stale = ListenUnix(data_ + "/service.sock"); }
  auto ipc = ListenIPC(data_);
  ASSERT_TRUE(ipc) << ipc.error().Message();
  struct stat st {};
  ASSERT_EQ(stat((data_ + "/service.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(DialIPC(data_, 1000ms));

  ipc->Close();
  EXPECT_FALSE(fs::exists(data_ + "/service.sock"));
  EXPECT_TRUE(fs::exists(data_ + "/service-ipc.lock"));
  EXPECT_TRUE(ListenIPC(data_));  // the lock was released
}

TEST_F(IPCTest, ListenIPCRefusesALiveSocket) {
  base::Fd foreign = ListenUnix(data_ + "/service.sock");
  auto ipc = ListenIPC(data_);
  ASSERT_FALSE(ipc);
  EXPECT_EQ(ipc.error().Message(), "Vellastone is already running");
  EXPECT_TRUE(fs::exists(data_ + "/service.sock"));
}

TEST_F(IPCTest, DialRefusesSocketsOthersCouldHavePlanted) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make files of another account";
  base::Fd l = ListenUnix(data_ + "/service.sock");
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown((data_ + "/service.sock").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto foreign_socket = DialIPC(data_, 500ms);
  ASSERT_FALSE(foreign_socket);
  EXPECT_EQ(foreign_socket.error().Message(), "the local API socket is not private to this account");
  ASSERT_EQ(chown((data_ + "/service.sock").c_str(), 0, 0), 0);
  EXPECT_TRUE(DialIPC(data_, 500ms));
  ASSERT_EQ(chmod(data_.c_str(), 0777), 0);
  EXPECT_FALSE(DialIPC(data_, 500ms));
}

TEST_F(IPCTest, BindingHelperCheckAnswers) {
  struct Case {
    std::string answer;
    bool ok;
    bool identity;
    int code;
    std::string message;
  } cases[] = {
      {"ready", true, false, 0, ""},
      {"error:unauthorized", false, true, 0,
       "Port helper is running, but could not verify the monitoring service. Reopen the latest Vellastone from "
       "Applications and repair port access"},
      {"error:unauthorized:7", false, true, 7,
       "Port helper is running, but could not verify the monitoring service (verification code 7). Reopen the latest "
       "Vellastone from Applications and repair port access"},
      {"ready\n", false, false, 0, "Port helper did not return a valid verification response. Repair standard port access"},
      {"error:unauthorized:x", false, false, 0,
       "Port helper did not return a valid verification response. Repair standard port access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeHelper helper(data_, [&](int conn, const std::string&) { FakeHelper::Send(conn, c.answer); });
    auto r = CheckBindingHelper(data_);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().identity, c.identity);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().error.Message(), c.message);
    }
    EXPECT_EQ(helper.Request(), "check");
  }
  auto none = CheckBindingHelper(data_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error.Message(), "Port helper is not running. Repair standard port access");
}

// 192.0.2.1 is not an address of this machine: binding it directly fails with something other
// than "address in use", which sends the request to the helper.
TEST_F(IPCTest, ListenTCPFallsBackToTheHelper) {
  const std::string address = "192.0.2.1:5000";
  auto no_helper = ListenTCP(address, data_);
  ASSERT_FALSE(no_helper);
  EXPECT_EQ(no_helper.error().Message(),
            "listen tcp 192.0.2.1:5000: bind: cannot assign requested address; port helper: dial unix " + data_ +
                "/binding.sock: connect: no such file or directory");

  {
    FakeHelper helper(data_, [](int conn, const std::string&) {
      base::Fd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(bound.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(bound.get(), 4);
      FakeHelper::Send(conn, "ok", {bound.get()});
    });
    auto fd = ListenTCP(address, data_);
    ASSERT_TRUE(fd) << fd.error().Message();
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(fd->get(), SOL_SOCKET, SO_ACCEPTCONN, &type, &len), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(helper.Request(), address);
  }
  {
    FakeHelper helper(data_, [](int conn, const std::string&) { FakeHelper::Send(conn, "error:address-in-use"); });
    auto fd = ListenUDP(address, data_);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Sys(), EADDRINUSE);
    EXPECT_EQ(helper.Request(), "udp " + address);
  }
  {
    FakeHelper helper(data_, [](int conn, const std::string&) { FakeHelper::Send(conn, "error:policy-denied"); });
    auto fd = ListenTCP(address, data_);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().Message().ends_with(
        "; port helper: port not approved; update standard port access for the current network"));
    EXPECT_EQ(fd.error().Sys(), EADDRNOTAVAIL);  // the direct failure's kind stays visible
  }
  // Two descriptors, or none with "ok": refused, and nothing received stays open.
  const int before = OpenDescriptors();
  for (int count : {2, 0}) {
    FakeHelper helper(data_, [count](int conn, const std::string&) {
      int p[2];
      ::pipe2(p, O_CLOEXEC);
      std::vector<int> fds = count == 2 ? std::vector<int>{p[0], p[1]} : std::vector<int>{};
      FakeHelper::Send(conn, "ok", fds);
      ::close(p[0]);
      ::close(p[1]);
    });
    auto fd = ListenTCP(address, data_);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().Message().ends_with("; port helper: invalid bound socket")) << fd.error().Message();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(IPCTest, AddressInUseNeverAsksTheHelper) {
  base::Fd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(first.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(first.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(first.get(), reinterpret_cast<sockaddr*>(&a), &len);
  auto r = ListenTCP("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), data_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Sys(), EADDRINUSE);
  EXPECT_EQ(r.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                                     ": bind: address already in use");
}

}  // namespace
}  // namespace core
