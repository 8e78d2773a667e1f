// Stand-ins for the outside peers that tests talk to: small servers started as child processes
// (Debian's python3 with aiosmtpd or dbus, dbus-daemon), a certificate authority made afresh by
// each test, and the JSON-lines logs the stand-ins write. For tests only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"

namespace testpeer {

// Debian's interpreter, which carries the python3-aiosmtpd and python3-dbus modules.
inline constexpr const char* kPython = "/usr/bin/python3";

// A file of the source tree (VS_SOURCE_DIR, set by the test build).
std::string SourcePath(const std::string& relative);

// A certificate authority and one server certificate for 127.0.0.1 and localhost, made with the
// openssl tool in dir: ca.pem, server.pem, server.key.
struct TestCA {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
base::Result<TestCA> MakeTestCA(const std::string& dir);

// A running stand-in whose first line of standard output is "port <n>" (or any first line,
// kept in `line`). Killed when it goes out of scope.
class Peer {
 public:
  Peer() = default;
  int Port() const { return port_; }
  const std::string& Line() const { return line_; }
  pid_t Pid() const { return child_.Pid(); }
  void Stop();

 private:
  friend base::Result<Peer> Start(base::SpawnOptions opts, base::Duration timeout);
  base::Child child_;
  std::string line_;
  int port_ = 0;
};

// Starts the program (standard output piped, standard error inherited) and waits for its first
// line.
base::Result<Peer> Start(base::SpawnOptions opts, base::Duration timeout = std::chrono::seconds(15));
base::Result<Peer> Start(std::vector<std::string> args, base::Duration timeout = std::chrono::seconds(15));

// The JSON lines of a log file; a missing file has none.
std::vector<base::json::Value> ReadLines(const std::string& path);

// A loopback TCP port that nothing listened on a moment ago.
int FreePort();

// A loopback TCP listener that never accepts: the kernel takes up to `backlog` connections into
// its queue (with 0, one), and nothing answers them.
struct Listener {
  base::Fd fd;
  int port = 0;
};
base::Result<Listener> ListenLoopback(int backlog);

// The maker's cloud API on loopback (testdata/cloud_api.py: the observations and external-scan
// APIs), with a certificate authority of its own, its request log and its control file in dir.
struct CloudStandIn {
  TestCA ca;
  Peer peer;
  std::string log;
  std::string control;

  // The base URL the clients are pointed at.
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(peer.Port()); }
  // Points this process's cloud clients at the stand-in (VELLASTONE_CLOUD_API and
  // VELLASTONE_CA_FILE); children started afterwards inherit it.
  void Export() const;
  // Replaces the control file: the members given replace the stand-in's defaults.
  base::Status Control(const base::json::Value& settings) const;
  // The requests received so far, oldest first.
  std::vector<base::json::Value> Requests() const { return ReadLines(log); }
};
base::Result<CloudStandIn> StartCloud(const std::string& dir);

// Polls until done() holds or the time is over; the last answer.
bool WaitUntil(const std::function<bool()>& done, base::Duration timeout = std::chrono::seconds(10));

// A fresh private directory under /tmp, removed with everything in it when this goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testpeer
