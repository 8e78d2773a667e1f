#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/random.h"
#include "desktop/endpoint.h"
#include "testpeer/testpeer.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server that gives every request the same answer, after a delay.
class HealthServer {
 public:
  HealthServer() {
    fd_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HealthServer() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return port_; }
  void Answer(std::string raw, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mu_);
    answer_ = std::move(raw);
    delay_ = delay;
  }
  std::string LastRequestLine() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      base::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu_);
        last_ = request.substr(0, request.find("\r\n"));
        answer = answer_;
        delay = delay_;
      }
      std::this_thread::sleep_for(delay);
      (void)base::WriteAll(c.get(), answer);
    }
  }

  base::Fd fd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string answer_, last_;
  std::chrono::milliseconds delay_{0};
};

std::string Health(const std::string& headers, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

class EndpointTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_ / name; }
  void WriteRaw(const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(base::WriteFileAtomic(Path("dashboard-endpoint.json"), text, {.mode = mode}));
  }
  std::string Read(const std::string& name) {
    auto t = base::ReadFileLimited(Path(name), 1 << 20, "too large");
    return t ? *t : "";
  }
  std::string URL() { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/"; }

  testpeer::TempDir dir_;
  HealthServer server_;
  const std::string instance_ = base::NewToken();
  const std::string token_ = base::NewToken();
};

TEST_F(EndpointTest, SaveWritesBothPrivateFiles) {
  ASSERT_TRUE(SaveEndpoint(dir_.Path(), URL(), instance_, token_, ""));
  EXPECT_EQ(Read("dashboard-endpoint.json"),
            R"({"url":")" + URL() + R"(","instance":")" + instance_ + R"(","bootstrap":")" + token_ + R"("})");
  const std::string page = Read("dashboard-launch.html");
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find(R"(<meta name="referrer" content="no-referrer">)"), std::string::npos);
  EXPECT_NE(page.find("<title>Opening Vellastone</title>"), std::string::npos);
  EXPECT_NE(page.find("\"" + URL() + "#launch=" + token_ + "\""), std::string::npos);
  EXPECT_NE(page.find("location.replace("), std::string::npos);
  for (const char* name : {"dashboard-endpoint.json", "dashboard-launch.html"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  const std::string fresh = base::NewToken();
  ASSERT_TRUE(SaveEndpoint(dir_.Path(), URL(), instance_, fresh, std::string(64, 'A')));
  EXPECT_NE(Read("dashboard-launch.html").find("#launch=" + fresh), std::string::npos);
  EXPECT_NE(Read("dashboard-endpoint.json").find(R"("certificateSha256":")" + std::string(64, 'A')), std::string::npos);

  auto bad = SaveEndpoint(dir_.Path(), "not a url", instance_, token_, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid dashboard URL");
  EXPECT_NE(Read("dashboard-endpoint.json").find("not a url"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".dashboard-")) << e.path();
  }
}

TEST_F(EndpointTest, Liveness) {
  const std::string port = std::to_string(server_.Port());
  const std::string live = "X-Vellastone-Instance: " + instance_ + "\r\n";
  struct Case {
    std::string name;
    std::string url;
    std::string instance;
    std::string answer;
    std::chrono::milliseconds delay;
    bool live;
  };
  const std::vector<Case> cases = {
      {"live", URL(), instance_, Health(live), 0ms, true},
      {"localhost", "http://localhost:" + port + "/", instance_, Health(live), 0ms, true},
      {"earlier header", URL(), instance_, Health("X-Varrowe-Instance: " + instance_ + "\r\n"), 0ms, true},
      {"other instance", URL(), instance_,
       Health("X-Vellastone-Instance: " + base::NewToken() + "\r\nX-Varrowe-Instance: " + instance_ + "\r\n"), 0ms, false},
      {"not 200", URL(), instance_, Health(live, 503), 0ms, false},
      {"redirect", URL(), instance_, Health(live + "Location: " + URL() + "\r\n", 302), 0ms, false},
      {"slow", URL(), instance_, Health(live), 1500ms, false},
      {"short instance", URL(), instance_.substr(1), Health("X-Vellastone-Instance: " + instance_.substr(1) + "\r\n"), 0ms, false},
      {"home address", "http://192.168.1.5:" + port + "/", instance_, Health(live), 0ms, false},
      {"https", "https://127.0.0.1:" + port + "/", instance_, Health(live), 0ms, false},
      {"no port", "http://127.0.0.1/", instance_, Health(live), 0ms, false},
      {"user", "http://me@127.0.0.1:" + port + "/", instance_, Health(live), 0ms, false},
      {"query", URL() + "?a=1", instance_, Health(live), 0ms, false},
      {"fragment", URL() + "#x", instance_, Health(live), 0ms, false},
      {"other path", "http://127.0.0.1:" + port + "/x", instance_, Health(live), 0ms, false},
      {"empty path", "http://127.0.0.1:" + port, instance_, Health(live), 0ms, false},
  };
  for (const auto& c : cases) {
    server_.Answer(c.answer, c.delay);
    WriteRaw(base::json::Encode(Endpoint{.url = c.url, .instance = c.instance, .bootstrap = token_}));
    EXPECT_EQ(ExistingURL(dir_.Path()), c.live ? c.url : "") << c.name;
  }
  EXPECT_EQ(server_.LastRequestLine(), "GET /api/health HTTP/1.1");

  server_.Answer(Health(live));
  Endpoint padded{.url = URL(), .instance = instance_, .bootstrap = token_, .certificateSha256 = ""};
  std::string text = base::json::Encode(padded);
  text.insert(text.size() - 1, std::string(2049 - text.size(), ' '));
  WriteRaw(text);
  EXPECT_EQ(ExistingURL(dir_.Path()), "");
  text.erase(text.size() - 2, 1);
  WriteRaw(text);
  EXPECT_EQ(ExistingURL(dir_.Path()), URL());
}

TEST_F(EndpointTest, ReadLaunchEndpoint) {
  server_.Answer(Health("X-Vellastone-Instance: " + instance_ + "\r\n"));
  auto missing = ReadLaunchEndpoint(dir_.Path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "private dashboard launch metadata is unavailable");

  ASSERT_TRUE(SaveEndpoint(dir_.Path(), URL(), instance_, token_, ""));
  auto got = ReadLaunchEndpoint(dir_.Path());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->bootstrap, token_);
  EXPECT_EQ(got->url, URL());

  const std::string valid = Read("dashboard-endpoint.json");
  ::chmod(Path("dashboard-endpoint.json").c_str(), 0640);
  EXPECT_EQ(ReadLaunchEndpoint(dir_.Path()).error().Message(), "private dashboard launch metadata is unavailable");
  ASSERT_TRUE(base::WriteFileAtomic(Path("elsewhere.json"), valid));
  ::unlink(Path("dashboard-endpoint.json").c_str());
  ASSERT_EQ(::symlink(Path("elsewhere.json").c_str(), Path("dashboard-endpoint.json").c_str()), 0);
  EXPECT_EQ(ReadLaunchEndpoint(dir_.Path()).error().Message(), "private dashboard launch metadata is unavailable");
  ::unlink(Path("dashboard-endpoint.json").c_str());

  WriteRaw(base::json::Encode(Endpoint{.url = URL(), .instance = instance_, .bootstrap = token_.substr(1)}));
  EXPECT_EQ(ReadLaunchEndpoint(dir_.Path()).error().Message(), "invalid dashboard launch metadata");
  WriteRaw("{not json");
  EXPECT_EQ(ReadLaunchEndpoint(dir_.Path()).error().Message(), "invalid dashboard launch metadata");

  WriteRaw(valid);
  server_.Answer(Health("X-Vellastone-Instance: " + base::NewToken() + "\r\n"));
  EXPECT_EQ(ReadLaunchEndpoint(dir_.Path()).error().Message(), "dashboard instance changed");
}

TEST_F(EndpointTest, RemoveOnlyOwnEndpoint) {
  ASSERT_TRUE(SaveEndpoint(dir_.Path(), URL(), instance_, token_, ""));
  RemoveEndpoint(dir_.Path(), base::NewToken());
  EXPECT_TRUE(base::Exists(Path("dashboard-endpoint.json")));
  EXPECT_TRUE(base::Exists(Path("dashboard-launch.html")));
  RemoveEndpoint(dir_.Path(), instance_);
  EXPECT_FALSE(base::Exists(Path("dashboard-endpoint.json")));
  EXPECT_FALSE(base::Exists(Path("dashboard-launch.html")));
}

TEST(LaunchURL, TargetAsFragment) {
  const std::string id = "0123456789abcdef01234567";
  EXPECT_EQ(LaunchURL("/home/me/My Data", "incident/" + id),
            "file:///home/me/My%20Data/dashboard-launch.html#incident/" + id);
  EXPECT_EQ(LaunchURL("/d", "decoys"), "file:///d/dashboard-launch.html#decoys");
  EXPECT_EQ(LaunchURL("/d", "incident/0123456789ABCDEF01234567"), "file:///d/dashboard-launch.html");
  EXPECT_EQ(LaunchURL("/d", "elsewhere#x"), "file:///d/dashboard-launch.html");
}

}  // namespace
}  // namespace desktop
