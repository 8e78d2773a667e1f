// The platform seam of desktop notifications and the records that cross it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace desktop {

// One notification.
struct Message {
  std::string id;  // the delivery's id
  std::string title;
  std::string subtitle;
  std::string body;
  std::string target;    // the click target
  std::string severity;  // carried along; the Linux driver does not use it

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("title", title);
    v("subtitle", subtitle);
    v("body", body);
    v("target", target);
    v("severity", severity);
  }
};

// What the UI shows about desktop notifications.
struct State {
  std::string platform;
  std::string state;  // "ready", "unavailable" or "requesting"
  std::string detail;
  bool clickSupported = false;
  bool canAuthorize = false;

  template <class V>
  void Fields(V& v) {
    v("platform", platform);
    v("state", state);
    v("detail", detail);
    v("clickSupported", clickSupported);
    v("canAuthorize", canAuthorize);
  }
  bool operator==(const State&) const = default;
};

// When a driver call has to be over: at `at`, or as soon as `stop` is requested.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::stop_token stop;

  static Deadline In(std::chrono::steady_clock::duration d, std::stop_token stop = {}) {
    return {std::chrono::steady_clock::now() + d, std::move(stop)};
  }
  bool Over() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= at; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual State Authorize(const Deadline& deadline) = 0;
  virtual void Close() = 0;
  virtual base::Status Send(const Deadline& deadline, const Message& message) = 0;
  virtual State Status(const Deadline& deadline) = 0;
};

struct LinuxOptions {
  std::string data_dir;     // passed to the dashboard on a click
  std::string program_dir;  // where vellastone-dashboard lies
  std::function<base::Time()> clock = base::Now;  // ages the remembered notifications
};

// The freedesktop notification service on the session bus of DBUS_SESSION_BUS_ADDRESS (else
// $XDG_RUNTIME_DIR/bus). Connects at the first call and again after the bus or the notification
// service went away.
std::unique_ptr<Driver> NewLinuxDriver(LinuxOptions options);

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else "unix:path=" and XDG_RUNTIME_DIR
// joined with "bus"; only one local socket ("unix:", no ";" list), else kNoDesktopSession.
base::Result<std::string> SessionBusAddress();

// The failure of every call of a process whose environment names no session bus: it runs outside
// a signed-in desktop and cannot join one, so the text is written for the owner.
inline constexpr const char* kNoDesktopSession =
    "Desktop notifications need a signed-in desktop session on this computer; Vellastone is running without one.";

// Whether a failure will recur for as long as the process runs (kNoDesktopSession).
bool Lasting(const base::Error& err);

}  // namespace desktop
