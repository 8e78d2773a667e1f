#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "workersandbox/sandbox.h"

namespace workersandbox {
namespace {

constexpr size_t kMaxProbeInput = 1 << 16;

// The string member `name` of obj, matched without regard to case.
std::string Member(const base::json::Value& obj, std::string_view name, bool& ok) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::ToLower(it.key()) != name) continue;
    if (!it->is_string()) {
      ok = false;
      return {};
    }
    return it->get<std::string>();
  }
  return {};
}

bool CanRead(const std::string& path) { return base::ReadFileLimited(path, 1 << 20, "too large").has_value(); }

bool CanWrite(const std::string& path) {
  base::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return fd && base::WriteAll(fd.get(), "blocked").has_value();
}

bool CanSpawn() {
  base::SpawnOptions opts;
  opts.path = "/bin/echo";
  opts.args = {"/bin/echo", "blocked"};
  auto child = base::Spawn(opts);
  if (!child) return false;
  auto status = child->Wait();
  return status && status->Success();
}

// Connects to "host:port" (IPv4, or IPv6 in brackets) within one second.
bool CanConnect(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  const int port = std::atoi(address.c_str() + colon + 1);
  sockaddr_storage sa = {};
  socklen_t len = 0;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &s6->sin6_addr) != 1) return false;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1) return false;
    len = sizeof *s4;
  }
  base::Fd fd(socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  struct pollfd p = {fd.get(), POLLOUT, 0};
  if (poll(&p, 1, 1000) != 1) return false;
  int err = 0;
  socklen_t elen = sizeof err;
  return getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
}

}  // namespace

int RunProbe(int input, int output) {
  auto text = base::ReadAllLimited(input, kMaxProbeInput, "probe input too large");
  if (!text) return 1;
  auto value = base::json::Parse(*text);
  if (!value || !value->is_object()) return 1;
  bool ok = true;
  const std::string path = Member(*value, "path", ok);
  const std::string address = Member(*value, "address", ok);
  if (!ok) return 1;

  base::json::Value answer = base::json::Value::object();
  answer["fileDenied"] = !CanRead(path);
  answer["networkDenied"] = !CanConnect(address);
  answer["spawnDenied"] = !CanSpawn();
  answer["writeDenied"] = !CanWrite(path + ".worker-write");
  return base::WriteAll(output, base::json::Write(answer) + "\n") ? 0 : 1;
}

}  // namespace workersandbox
