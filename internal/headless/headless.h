// A dashboard on a computer without a desktop, reached over SSH: the stored headless options,
// the systemd user unit that keeps the supervisor running, the supervisor that keeps one headless
// dashboard alive, the test and the switch for starting at boot and after logout (linger), the
// JSON client of the service's API, the connection texts of a headless dashboard, and the
// terminal setup dialogue that talks to the service through that client.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "core/config/config.h"
#include "core/network/network.h"
#include "dashboard/client.h"

namespace headless {

inline constexpr const char* kUnitName = "vellastone-headless.service";

// headless.json in the data directory.
struct Options {
  int64_t Port = 0;  // 0 lets the dashboard choose a free port
  std::string Cert;  // absolute path of a custom HTTPS certificate (PEM)
  std::string Key;   // absolute path of its private key

  template <class V>
  void Fields(V& v) {
    v("port", Port);
    v("cert", Cert, base::json::kOmitEmpty);
    v("key", Key, base::json::kOmitEmpty);
  }

  base::Status Validate() const;
  // The custom certificate is valid now and, with remote access on, covers the bind address.
  base::Status ValidateCertificate(const core::Config& cfg) const;
};

// A missing file gives the zero options.
base::Result<Options> LoadOptions(const std::string& data_dir);
base::Status SaveOptions(const std::string& data_dir, const Options& options);

// True when the path is not absolute or holds an ASCII control character.
bool UnsafePath(std::string_view path);

// The systemd user unit that runs the supervisor for the data directory.
base::Result<std::string> Unit(const std::string& launcher, const std::string& data_dir);
// Writes the unit (refusing one that configures another location) and enables it at once.
base::Status InstallService(const std::string& launcher, const std::string& data_dir, int output_fd);

struct Startup {
  bool userSession = false;  // a systemd user manager runs for this account
  bool linger = false;       // its services run at boot and after logout
  bool canEnable = false;    // sudo and loginctl exist
  int64_t uid = 0;
  std::string detail;  // "no systemd user session" without one
};
// Never fails.
Startup InspectStartup();
// Asks sudo to let this account's services run at boot and after logout.
base::Status EnableLinger(int input_fd, int output_fd);

// Keeps one headless dashboard alive for the data directory, checking every 5 s, until stop is
// requested. Fails only when it cannot start.
base::Status Supervise(std::stop_token stop, const std::string& data_dir, const std::string& executable,
                       std::FILE* output);

// What the setup reads of the service's status reply.
struct Status {
  core::Config config;
  std::vector<core::Network> networks;
  bool accountExists = false;
  std::string accountName;

  template <class V>
  void Fields(V& v) {
    v("config", config);
    v("networks", networks);
    v("accountExists", accountExists);
    v("accountName", accountName);
  }
};

// The service's API as the setup speaks to it.
class API {
 public:
  virtual ~API() = default;
  // in: the JSON body, or none; out: filled from a successful reply when given. A reply other
  // than 2xx fails with the service's own error text.
  virtual base::Status Call(std::string_view method, std::string_view path, const base::json::Value* in,
                            base::json::Value* out) = 0;

  template <class Out>
  base::Status Get(std::string_view path, Out& out) {
    base::json::Value reply;
    VS_TRY(Call("GET", path, nullptr, &reply));
    return base::json::FromValue(reply, out, /*strict=*/false);
  }
};

// The API over the service socket of the data directory, 20 s per request.
class Client : public API {
 public:
  explicit Client(const std::string& data_dir);
  base::Status Call(std::string_view method, std::string_view path, const base::json::Value* in,
                    base::json::Value* out) override;

 private:
  dashboard::ServiceClient service_;
};

// Prints the remote address, the certificate path and its fingerprint of the running dashboard
// at endpoint_url; with remote access off, only that it is off.
base::Status ConnectionInfo(std::FILE* out, const std::string& data_dir, const std::string& endpoint_url, API& api);

// --- the terminal setup dialogue ------------------------------------------------------------

// From construction to destruction SIGINT and SIGTERM end the process with status 130 or 143, on
// a task of their own: the settings of an open Terminal are restored first, then the ending
// action runs. It waits for the signals with them blocked, so it is made before the process
// starts any other thread, which inherits the blocked signals.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // What an interruption also ends: the service a setup started, which nothing else would end.
  // It runs on the watch's task and may wait for locks; an empty one does nothing.
  void Ending(std::function<void()> fn);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  sigset_t before_{};
  std::jthread task_;
};

class Terminal {
 public:
  // Standard input must be a terminal; its settings are saved, for Close and for an
  // InterruptWatch to restore.
  static base::Result<std::unique_ptr<Terminal>> New();
  // A terminal over other streams, with nothing to restore; password reads come from in.
  Terminal(std::FILE* in, std::FILE* out);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Close();

  template <class... A>
  void Say(fmt::format_string<A...> text, A&&... values) {
    SayText(fmt::format(text, std::forward<A>(values)...));
  }
  void SayText(std::string_view text);
  base::Result<std::string> Ask(std::string_view prompt, std::string_view fallback);
  base::Result<bool> Yes(std::string_view question, bool fallback);
  struct Login {
    std::string name;
    std::string password;
  };
  base::Result<Login> Credentials(std::string_view default_name);
  void Step(int n, std::string_view title);
  // Reads one line without echo.
  base::Result<std::string> Password();

  std::FILE* Out() const { return out_; }

 private:
  base::Result<std::string> ReadLine();

  std::FILE* in_;
  std::FILE* out_;
  bool tty_ = false;  // in_ is the terminal whose settings were saved, until Close
};

struct Choices {
  bool background = false;      // run as a systemd user service
  bool boot = false;            // also at boot and after logout (linger)
  bool portInstructions = false;
};

using ExtraCheck = std::function<base::Status(const core::Config&)>;

// The eight-step dialogue; nothing is saved before its last step.
base::Result<Choices> Setup(API& api, Terminal& term, const std::string& ssh_connection, const Startup& startup,
                            const std::vector<ExtraCheck>& checks);

// The remote-access source to suggest: the SSH client's global address, else the network's range.
std::string SuggestedSource(const std::string& ssh_connection, const std::string& cidr);
// The comma-separated answer as a list without blanks, empty pieces and repeats.
std::vector<std::string> SplitSources(std::string_view answer);

}  // namespace headless
