#include "testpeer/testpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/strings.h"

namespace testpeer {

int FreePort() {
  base::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

base::Result<Listener> ListenLoopback(int backlog) {
  Listener l{.fd = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!l.fd || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(l.fd.get(), backlog) != 0 || ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Fail(base::Error::Sys("listen on loopback", errno));
  }
  l.port = ntohs(a.sin_port);
  return l;
}

std::string SourcePath(const std::string& relative) {
  const char* root = std::getenv("VS_SOURCE_DIR");
  return base::JoinPath(root != nullptr ? root : ".", relative);
}

base::Result<TestCA> MakeTestCA(const std::string& dir) {
  const TestCA ca{.caFile = dir + "/ca.pem", .certFile = dir + "/server.pem", .keyFile = dir + "/server.key"};
  const std::string ext = dir + "/server.ext";
  VS_TRY(base::WriteFileAtomic(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n"));
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/ca.key", "-out", ca.caFile, "-subj", "/CN=Vellastone test CA", "-days", "2", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca.keyFile,
       "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", ca.caFile, "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", ca.certFile, "-days", "2", "-extfile", ext},
  };
  for (const auto& args : steps) {
    auto out = base::RunCommand(args, std::chrono::seconds(20), 1 << 20);
    if (!out) return std::unexpected(out.error().Wrap("openssl"));
    if (!out->status.Success()) return base::Fail("openssl: " + out->status.Describe());
  }
  return ca;
}

void Peer::Stop() {
  if (child_.Reaped()) return;
  child_.Kill(SIGKILL);
  (void)child_.Wait();
}

base::Result<Peer> Start(base::SpawnOptions opts, base::Duration timeout) {
  opts.out.mode = base::SpawnOptions::Stdio::kPipe;
  opts.err.mode = base::SpawnOptions::Stdio::kInherit;
  auto child = base::Spawn(opts);
  if (!child) return std::unexpected(child.error());
  Peer p;
  p.child_ = std::move(*child);
  const auto until = std::chrono::steady_clock::now() + timeout;
  const int fd = p.child_.StdoutPipe().get();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(opts.path + ": no first line in time");
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return base::Fail(opts.path + ": ended before its first line");
    if (c == '\n') break;
    p.line_ += c;
  }
  if (p.line_.starts_with("port ")) p.port_ = std::atoi(p.line_.c_str() + 5);
  return p;
}

base::Result<Peer> Start(std::vector<std::string> args, base::Duration timeout) {
  base::SpawnOptions opts;
  opts.path = args.front();
  opts.args = std::move(args);
  return Start(std::move(opts), timeout);
}

std::vector<base::json::Value> ReadLines(const std::string& path) {
  std::vector<base::json::Value> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = base::json::Parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& done, base::Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vs-test-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

void CloudStandIn::Export() const {
  setenv("VELLASTONE_CLOUD_API", BaseURL().c_str(), 1);
  setenv("VELLASTONE_CA_FILE", ca.caFile.c_str(), 1);
}

base::Status CloudStandIn::Control(const base::json::Value& settings) const {
  return base::WriteFileAtomic(control, base::json::Write(settings));
}

base::Result<CloudStandIn> StartCloud(const std::string& dir) {
  CloudStandIn cloud;
  auto ca = MakeTestCA(dir);
  if (!ca) return std::unexpected(ca.error());
  cloud.ca = *ca;
  cloud.log = dir + "/cloud.log";
  cloud.control = dir + "/cloud-control.json";
  auto peer = Start({kPython, SourcePath("internal/testpeer/testdata/cloud_api.py"), "--cert", ca->certFile, "--key",
                     ca->keyFile, "--log", cloud.log, "--control", cloud.control});
  if (!peer) return std::unexpected(peer.error());
  cloud.peer = std::move(*peer);
  return cloud;
}

}  // namespace testpeer
