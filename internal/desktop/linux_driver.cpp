// The Linux driver: the freedesktop notification service on the session bus, through sd-bus.
//
// One mutex serialises all bus work. sd-bus objects may be used from several threads one at a
// time, so the listener waits on the bus socket without the mutex and takes it to read; every
// call made under the mutex finishes by dispatching whatever the bus has queued, so a signal read
// along with a reply is never left waiting for the next wake-up.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "desktop/desktop.h"
#include "sdk/identity.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kMatchRule =
    "type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
    "path='/org/freedesktop/Notifications'";

constexpr auto kConnectTimeout = 4s;
constexpr auto kWaitSlice = 100ms;  // how often a waiting call looks at its stop token
constexpr auto kTargetLife = 48h;
constexpr size_t kMaxTargets = 128;
constexpr size_t kMaxSignals = 32;

struct Signal {
  std::string member;
  uint32_t id = 0;
  std::string action;
};

struct notificationTarget {
  std::string target;
  base::Time at;
};

struct MessageRef {
  sd_bus_message* m = nullptr;
  MessageRef() = default;
  explicit MessageRef(sd_bus_message* msg) : m(msg) {}
  MessageRef(MessageRef&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
  MessageRef& operator=(MessageRef&& o) noexcept {
    std::swap(m, o.m);
    return *this;
  }
  ~MessageRef() { sd_bus_message_unref(m); }
};

// One bus connection and what its listener needs. The listener keeps it alive while it waits on
// its socket, so the descriptor cannot be closed and reused under it.
struct Connection {
  sd_bus* bus = nullptr;
  sd_bus_slot* filter = nullptr;
  std::string owner;  // unique name of the notification service when connected
  bool dead = false;  // retired by the driver, or the bus went away
  base::Fd wake;      // eventfd written when the connection is retired
  std::deque<Signal> signals;

  ~Connection() {
    sd_bus_slot_unref(filter);
    if (bus != nullptr) sd_bus_close_unref(bus);
  }
  bool Open() const { return !dead && sd_bus_is_open(bus) > 0; }
};

// Collects the notification service's signals while sd_bus_process dispatches.
int OnMessage(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* c = static_cast<Connection*>(user);
  uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
  const char* sender = sd_bus_message_get_sender(m);
  const char* path = sd_bus_message_get_path(m);
  const char* iface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  const char* sig = sd_bus_message_get_signature(m, 1);
  if (sender == nullptr || c->owner != sender || path == nullptr || std::string_view(path) != kNotificationsPath ||
      iface == nullptr || std::string_view(iface) != kNotifications || member == nullptr || sig == nullptr) {
    return 0;
  }
  // Exactly two values, the first a notification id.
  const std::string_view s(sig);
  if (s.size() != 2 || s[0] != 'u' || std::string_view("ybnqiuxtdsog").find(s[1]) == std::string_view::npos) {
    return 0;
  }
  Signal got{.member = member};
  if (sd_bus_message_read_basic(m, 'u', &got.id) <= 0) return 0;
  if (s[1] == 's') {
    const char* action = nullptr;
    if (sd_bus_message_read_basic(m, 's', &action) > 0 && action != nullptr) got.action = action;
  }
  if (c->signals.size() < kMaxSignals) c->signals.push_back(std::move(got));
  return 0;
}

struct Pending {
  bool done = false;
  MessageRef reply;
};

int OnReply(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* p = static_cast<Pending*>(user);
  p->done = true;
  p->reply = MessageRef(sd_bus_message_ref(m));
  return 1;
}

uint64_t RemainingMicros(const Deadline& d) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(d.at - std::chrono::steady_clock::now());
  return static_cast<uint64_t>(std::max<int64_t>(left.count(), 1));
}

// Drives the bus until done() holds or the deadline passes; false when the deadline came first
// or the bus failed.
template <class Done>
bool WaitFor(sd_bus* bus, const Deadline& d, Done done) {
  while (!done()) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return false;
    if (r > 0) continue;
    if (d.Over()) return false;
    const auto slice = std::min<uint64_t>(RemainingMicros(d), std::chrono::microseconds(kWaitSlice).count());
    if (sd_bus_wait(bus, slice) < 0) return false;
  }
  return true;
}

// One method call and its reply (an error reply is a failure).
base::Result<MessageRef> Call(Connection& c, MessageRef msg, const Deadline& d) {
  Pending p;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_async(c.bus, &slot, msg.m, OnReply, &p, RemainingMicros(d)) < 0) return base::Fail("send failed");
  const bool answered = WaitFor(c.bus, d, [&] { return p.done; });
  sd_bus_slot_unref(slot);  // a reply that comes later finds no callback
  if (!answered) return base::Fail("no reply");
  if (sd_bus_message_is_method_error(p.reply.m, nullptr)) return base::Fail("error reply");
  return std::move(p.reply);
}

base::Result<MessageRef> NewCall(Connection& c, const char* dest, const char* path, const char* iface,
                                 const char* member) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(c.bus, &m, dest, path, iface, member) < 0) return base::Fail("bad call");
  return MessageRef(m);
}

base::Result<std::string> NameOwner(Connection& c, const Deadline& d) {
  auto m = NewCall(c, kBus, kBusPath, kBus, "GetNameOwner");
  if (!m) return std::unexpected(m.error());
  if (sd_bus_message_append(m->m, "s", kNotifications) < 0) return base::Fail("bad call");
  auto reply = Call(c, std::move(*m), d);
  if (!reply) return std::unexpected(reply.error());
  const char* name = nullptr;
  if (sd_bus_message_read(reply->m, "s", &name) < 0 || name == nullptr) return base::Fail("bad reply");
  return std::string(name);
}

class linuxDriver : public Driver {
 public:
  explicit linuxDriver(LinuxOptions options) : opts_(std::move(options)), done_(::eventfd(0, EFD_CLOEXEC)) {}
  ~linuxDriver() override { Close(); }

  State Authorize(const Deadline& d) override { return Status(d); }

  State Status(const Deadline& d) override {
    std::unique_lock lock(mu_);
    auto connected = Connect(d);
    if (!connected) {
      return {.platform = "linux", .state = "unavailable", .detail = connected.error().Message()};
    }
    const State ready{.platform = "linux",
                      .state = "ready",
                      .detail = actions_ ? "Alerts appear in your desktop session, including while Vellastone is closed"
                                         : "This desktop displays alerts but does not support clicking to open an incident",
                      .clickSupported = actions_};
    auto launches = AfterCall();
    lock.unlock();
    Launch(launches);
    return ready;
  }

  base::Status Send(const Deadline& d, const Message& message) override {
    std::unique_lock lock(mu_);
    VS_TRY(Connect(d));
    Connection& c = *conn_;
    auto owner = NameOwner(c, d);
    if (!owner || *owner != c.owner) {
      Retire();
      return base::Fail("desktop notification service restarted; delivery will retry");
    }
    const base::Time now = opts_.clock();
    std::erase_if(targets_, [&](const auto& e) { return now.Sub(e.second.at) >= kTargetLife; });
    if (targets_.size() >= kMaxTargets) {
      auto oldest = std::min_element(targets_.begin(), targets_.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      targets_.erase(oldest);
    }
    auto id = Notify(c, d, message);
    if (id) targets_[*id] = {.target = message.target, .at = now};
    auto launches = AfterCall();
    lock.unlock();
    Launch(launches);
    if (!id) return base::Fail("desktop notification service could not accept the alert");
    return {};
  }

  void Close() override {
    std::vector<Listener> listeners;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      const uint64_t one = 1;
      (void)!::write(done_.get(), &one, sizeof one);
      Retire();
      listeners = std::move(listeners_);
    }
    for (auto& l : listeners) l.thread.join();
  }

 private:
  base::Status Connect(const Deadline& d) {
    if (closed_) return base::Fail("desktop notifications stopped");
    if (conn_ && conn_->Open()) return {};
    if (conn_) Retire();
    ReapListeners();

    auto address = SessionBusAddress();
    if (!address) return std::unexpected(address.error());

    auto c = std::make_shared<Connection>();
    c->wake = base::Fd(::eventfd(0, EFD_CLOEXEC));
    const Deadline opening{std::min(d.at, std::chrono::steady_clock::now() + kConnectTimeout), d.stop};
    const bool opened = c->wake && sd_bus_new(&c->bus) >= 0 && sd_bus_set_address(c->bus, address->c_str()) >= 0 &&
                        sd_bus_set_bus_client(c->bus, 1) >= 0 && sd_bus_start(c->bus) >= 0 &&
                        WaitFor(c->bus, opening, [&] { return sd_bus_is_ready(c->bus) > 0; });
    if (!opened) return base::Fail("desktop session notification service unavailable");

    auto owner = NameOwner(*c, d);
    if (!owner) return base::Fail("desktop notification service is not running");
    c->owner = *owner;

    std::vector<std::string> caps;
    {
      auto m = NewCall(*c, kNotifications, kNotificationsPath, kNotifications, "GetCapabilities");
      auto reply = m ? Call(*c, std::move(*m), d) : std::unexpected(m.error());
      char** strv = nullptr;
      if (!reply || sd_bus_message_read_strv(reply->m, &strv) < 0) {
        return base::Fail("desktop notification service unavailable");
      }
      for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
        caps.emplace_back(*s);
        std::free(*s);
      }
      std::free(strv);
    }

    if (sd_bus_add_filter(c->bus, &c->filter, OnMessage, c.get()) < 0) {
      return base::Fail("desktop notification actions unavailable");
    }
    auto match = NewCall(*c, kBus, kBusPath, kBus, "AddMatch");
    if (!match || sd_bus_message_append(match->m, "s", kMatchRule) < 0 || !Call(*c, std::move(*match), d)) {
      return base::Fail("desktop notification actions unavailable");
    }

    actions_ = std::find(caps.begin(), caps.end(), "actions") != caps.end();
    targets_.clear();  // notifications of an earlier connection can no longer be clicked through
    conn_ = c;
    auto exited = std::make_shared<std::atomic<bool>>(false);
    const int busFd = sd_bus_get_fd(c->bus);
    listeners_.push_back({std::thread([this, c, busFd, exited]() mutable {
                            Listen(std::move(c), busFd);
                            *exited = true;
                          }),
                          exited});
    return {};
  }

  base::Result<uint32_t> Notify(Connection& c, const Deadline& d, const Message& message) {
    auto m = NewCall(c, kNotifications, kNotificationsPath, kNotifications, "Notify");
    if (!m) return std::unexpected(m.error());
    // The body is markup: the five characters of XML are escaped in it, never in the summary.
    const std::string body = sdk::EscapeXML(message.subtitle) + "\n" + sdk::EscapeXML(message.body);
    sd_bus_message* msg = m->m;
    bool ok = sd_bus_message_append(msg, "susss", "Vellastone", 0u, "vellastone", message.title.c_str(), body.c_str()) >= 0;
    ok = ok && (actions_ ? sd_bus_message_append(msg, "as", 2, "default", "Open incident")
                         : sd_bus_message_append(msg, "as", 0)) >= 0;
    ok = ok && sd_bus_message_append(msg, "a{sv}", 3, "desktop-entry", "s", "vellastone", "category", "s", "security",
                                     "urgency", "y", static_cast<uint8_t>(1)) >= 0;
    ok = ok && sd_bus_message_append(msg, "i", -1) >= 0;
    if (!ok) return base::Fail("bad call");
    auto reply = Call(c, std::move(*m), d);
    if (!reply) return std::unexpected(reply.error());
    uint32_t id = 0;
    if (sd_bus_message_read(reply->m, "u", &id) <= 0) return base::Fail("bad reply");
    return id;
  }

  // Retires the current connection: its listener ends and the next call connects afresh.
  void Retire() {
    if (!conn_) return;
    conn_->dead = true;
    const uint64_t one = 1;
    (void)!::write(conn_->wake.get(), &one, sizeof one);
    conn_.reset();
  }

  // Joins the listeners that have returned, which no longer need the mutex.
  void ReapListeners() {
    std::erase_if(listeners_, [](Listener& l) {
      if (!*l.exited) return false;
      l.thread.join();
      return true;
    });
  }

  // Dispatches what the current connection has queued and acts on the signals; returns the click
  // targets to open once the mutex is released.
  std::vector<std::string> AfterCall() { return conn_ ? Pump(*conn_) : std::vector<std::string>{}; }

  std::vector<std::string> Pump(Connection& c) {
    int r;
    while ((r = sd_bus_process(c.bus, nullptr)) > 0) {
    }
    if (r < 0 || sd_bus_is_open(c.bus) <= 0) c.dead = true;
    std::vector<std::string> launches;
    const base::Time now = opts_.clock();
    for (const Signal& s : c.signals) {
      auto it = targets_.find(s.id);
      if (s.member == "NotificationClosed") {
        if (it != targets_.end()) targets_.erase(it);
      } else if (s.member == "ActionInvoked" && s.action == "default" && it != targets_.end() &&
                 now.Sub(it->second.at) < kTargetLife && ValidTarget(it->second.target)) {
        launches.push_back(it->second.target);
        targets_.erase(it);
      }
    }
    c.signals.clear();
    return launches;
  }

  void Listen(std::shared_ptr<Connection> c, int busFd) {
    for (;;) {
      pollfd fds[3] = {{busFd, POLLIN, 0}, {c->wake.get(), POLLIN, 0}, {done_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0 || fds[2].revents != 0) break;
      std::vector<std::string> launches;
      {
        std::lock_guard lock(mu_);
        if (c->dead || closed_) break;
        // Signals of a connection that is no longer current have no targets to open.
        launches = c == conn_ ? Pump(*c) : std::vector<std::string>{};
        if (c->dead) break;
      }
      Launch(launches);
    }
  }

  void Launch(const std::vector<std::string>& targets) {
    for (const auto& target : targets) {
      const std::string program = base::JoinPath(opts_.program_dir, "vellastone-dashboard");
      base::SpawnOptions so;
      so.path = program;
      so.args = {program, "--data", opts_.data_dir, "--open-target", target};
      auto child = base::Spawn(so);
      if (!child) continue;  // the click is lost; there is no one to tell
      std::thread([ch = std::move(*child)]() mutable { (void)ch.Wait(); }).detach();
    }
  }

  struct Listener {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> exited;
  };

  LinuxOptions opts_;
  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  bool actions_ = false;
  std::map<uint32_t, notificationTarget> targets_;
  base::Fd done_;
  std::vector<Listener> listeners_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::string> SessionBusAddress() {
  std::string address;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr) address = env;
  if (address.empty()) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
      address = "unix:path=" + base::JoinPath(runtime, "bus");
    }
  }
  if (!address.starts_with("unix:") || address.find(';') != std::string::npos) return base::Fail(kNoDesktopSession);
  return address;
}

bool Lasting(const base::Error& err) { return err.Message() == kNoDesktopSession; }

std::unique_ptr<Driver> NewLinuxDriver(LinuxOptions options) {
  return std::make_unique<linuxDriver>(std::move(options));
}

}  // namespace desktop
