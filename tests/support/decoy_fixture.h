// Decoys of a running vellastone-pot reached by real clients: a fixture that onboards a
// configuration with chosen decoys and reads their status, events and incidents.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/pot_fixture.h"

namespace testsupport {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port, from the given source address when one is named.
inline base::Fd Connect(int port, const char* source = nullptr) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return base::Fd();
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return base::Fd();
  return fd;
}

// Reads what arrives within the time, until the peer closes or, when `until` is given, until it
// has arrived.
inline std::string ReadFor(int fd, std::chrono::milliseconds wait, std::string_view until = {}) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end && (until.empty() || out.find(until) == std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Live worker processes of the service `parent` (other tests' workers do not count): those it
// started, and the copies that its origins among them made for sessions.
inline std::vector<pid_t> WorkerPids(pid_t parent) {
  std::vector<std::pair<int, int>> workers;  // pid, parent
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(vellastone-engi") == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z') {
      workers.emplace_back(std::atoi(e.path().filename().c_str()), ppid);
    }
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : workers) {
    const bool started = ppid == parent;
    const bool copy = std::any_of(workers.begin(), workers.end(),
                                  [&, ppid = ppid](const auto& w) { return w.first == ppid && w.second == parent; });
    if (started || copy) out.push_back(pid);
  }
  return out;
}
inline int WorkerProcesses(pid_t parent) { return static_cast<int>(WorkerPids(parent).size()); }

class DecoyTest : public PotTest {
 protected:
  // The workers' private directories go to a folder of this test's own.
  void SetUp() override {
    PotTest::SetUp();
    fs::create_directories(root_ + "/tmp");
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  }
  // The workers admitted now, as the status reply counts them: a worker booted ahead and
  // waiting for a session is not one.
  int64_t ActiveWorkers() { return Curl("GET", "/api/v1/status").Json()["workerCoverage"]["activeWorkers"]; }
  std::set<std::string> WorkerDirectories() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/tmp")) out.insert(e.path());
    return out;
  }

  // Onboards the configuration with only the given decoys enabled, on the given endpoints.
  Reply Enable(const std::map<std::string, std::vector<std::pair<std::string, int>>>& decoys,
               const std::function<void(json::Value&)>& edit = nullptr) {
    json::Value cfg = Curl("GET", "/api/v1/config").Json();
    cfg["onboarded"] = true;
    for (auto& m : cfg["modules"]) {
      const std::string id = m["id"];
      m["enabled"] = decoys.contains(id);
      if (decoys.contains(id)) {
        m["endpoints"] = json::Value::array();
        for (const auto& [transport, port] : decoys.at(id)) {
          m["endpoints"].push_back({{"transport", transport}, {"port", port}});
        }
      }
    }
    if (edit) edit(cfg);
    return Curl("PUT", "/api/v1/config", json::Write(cfg));
  }

  json::Value Incidents() { return Curl("GET", "/api/v1/incidents").Json(); }

  json::Value WaitForIncidents(size_t n) {
    json::Value list;
    for (int i = 0; i < 100; ++i) {
      list = Incidents();
      if (list.is_array() && list.size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    return list;
  }

  // The events of every incident so far.
  json::Value AllEvents() {
    json::Value events = json::Value::array();
    for (const auto& inc : Incidents()) {
      json::Value detail = Curl("GET", "/api/v1/incidents/" + inc["id"].get<std::string>()).Json();
      for (auto& e : detail["events"]) events.push_back(std::move(e));
    }
    return events;
  }

  // The events of the one incident so far, once it holds at least n of them.
  json::Value IncidentEvents(size_t n) {
    json::Value events = json::Value::array();
    for (int i = 0; i < 100; ++i) {
      const json::Value list = Incidents();
      if (list.is_array() && list.size() == 1) {
        events = Curl("GET", "/api/v1/incidents/" + list[0]["id"].get<std::string>()).Json()["events"];
        if (events.size() >= n) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return events;
  }

  // "<status>: <detail>" of a decoy as the configuration route shows it.
  std::string Status(const std::string& id) {
    const json::Value cfg = Curl("GET", "/api/v1/config").Json();
    for (const auto& m : cfg["modules"]) {
      if (m["id"] == id) return m["status"].get<std::string>() + ": " + m["detail"].get<std::string>();
    }
    return "";
  }
};

}  // namespace testsupport
