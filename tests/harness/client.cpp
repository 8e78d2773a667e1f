#include "harness/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"

namespace harness {

using base::json::Value;

TempDir::TempDir() {
  char p[] = "/tmp/vs-harness-test-XXXXXX";
  EXPECT_NE(mkdtemp(p), nullptr);
  path = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string file = base::JoinPath(path, name);
  EXPECT_TRUE(base::WriteFileAtomic(file, content));
  return file;
}

std::string Bin(const std::string& name) { return base::JoinPath(getenv("VS_BIN_DIR"), name); }

Harness::Harness(std::vector<std::string> args) {
  base::SpawnOptions o;
  o.path = Bin("vs-engine-harness");
  o.args = {o.path};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.out.mode = base::SpawnOptions::Stdio::kPipe;
  auto c = base::Spawn(o);
  EXPECT_TRUE(c) << c.error().Message();
  if (c) child_ = std::move(*c);
  auto first = Next();
  if (first && first->contains("listening")) address_ = (*first)["listening"].get<std::string>();
  EXPECT_FALSE(address_.empty()) << "the harness did not start";
}

Harness::~Harness() { child_.Kill(SIGKILL); }

std::optional<Value> Harness::Next() {
  for (;;) {
    if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      auto v = base::json::Parse(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
      EXPECT_TRUE(v);
      return v ? std::optional<Value>(*v) : std::nullopt;
    }
    struct pollfd p = {child_.StdoutPipe().get(), POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(child_.StdoutPipe().get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

Harness::SessionLog Harness::Session() {
  SessionLog log;
  while (auto line = Next()) {
    if (line->contains("event")) log.events.push_back((*line)["event"]);
    if (line->contains("simulation")) log.simulations.push_back((*line)["simulation"]);
    if (line->contains("closed")) log.closed = (*line)["closed"];
    if (line->contains("failure")) ADD_FAILURE() << (*line)["failure"];
    if (line->contains("exit")) {
      log.exit = (*line)["exit"].get<std::string>();
      break;
    }
  }
  return log;
}

std::string Exchange(const std::string& port, std::string_view send, bool keep_open) {
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  (void)base::WriteAll(fd.get(), send);
  if (!keep_open) shutdown(fd.get(), SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    struct pollfd p = {fd.get(), POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) break;
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (keep_open) break;
  }
  return got;
}

std::string Command(const std::vector<std::string>& args, int timeout_seconds) {
  auto r = base::RunCommand(args, std::chrono::seconds(timeout_seconds), 1 << 20);
  EXPECT_TRUE(r) << args[0] << ": " << (r ? "" : r.error().Message());
  return r ? r->out : "";
}

}  // namespace harness
