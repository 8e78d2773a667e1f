// Desktop notifications in the user's graphical session, the click targets they open, and the
// text cleaner their texts pass through.
//
// The `Manager` is the platform-neutral front: a status cache, the authorisation request, the
// message checks and text limits. Behind it a `Driver` talks to the platform; on Linux that is the
// freedesktop notification service on the session D-Bus, and a click on a notification starts
// `vellastone-dashboard --data <data dir> --open-target <target>` from the directory of the
// running program.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "desktop/driver.h"

namespace re2 {
class RE2;
}

namespace desktop {

// The service's view of desktop notifications; `Manager` implements it.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Asks the platform for permission in the background; returns at once.
  virtual void Authorize() = 0;
  // Stops everything; later sends fail with "desktop notifications stopped".
  virtual void Close() = 0;
  // Shows one notification; stop (the service's shut-down) interrupts the bus exchange.
  virtual base::Status Send(const Message& message, std::stop_token stop) = 0;
  virtual State Status() = 0;
};

class Manager : public Notifier {
 public:
  explicit Manager(std::unique_ptr<Driver> driver);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts one authorisation task unless one runs or the manager is closed. While it runs,
  // Status reports "requesting".
  void Authorize() override;
  // Ends a running authorisation, waits for it, then closes the driver.
  void Close() override;
  // Refuses a message whose target fails ValidTarget or whose id is not 1-100 letters, digits
  // or hyphens ("invalid desktop notification") without touching the driver; shortens title,
  // subtitle and body to 100, 180 and 420 characters; gives the driver 8 s. A failed send makes
  // the next Status ask the platform again.
  base::Status Send(const Message& message, std::stop_token stop) override;
  // The driver's answer, asked at most once every 10 s (4 s deadline).
  State Status() override;

 private:
  std::unique_ptr<Driver> driver_;
  std::mutex mu_;
  State cached_;
  std::chrono::steady_clock::time_point checked_{};  // the epoch: ask the driver next time
  bool requesting_ = false;
  bool closed_ = false;
  std::stop_source stop_;  // ended by Close; every call the manager makes itself derives from it
  std::thread authorizer_;
};

// The manager of the data directory's desktop notifications. Nothing connects before the first
// Status, Authorize or Send. The dashboard program is looked for beside the running executable.
std::unique_ptr<Manager> New(const std::string& data_dir);
// The same with the dashboard program looked for in program_dir.
std::unique_ptr<Manager> New(const std::string& data_dir, const std::string& program_dir);

// 24 lower-case hexadecimal characters, anchored: the incident ids that click targets name.
const re2::RE2& IncidentIDPattern();

// True exactly for "notifications", "decoys" and "incident/" followed by an incident id.
bool ValidTarget(std::string_view target);
// The dashboard URL fragment that opens a target ("#notifications", "#incident/<id>"); "" when
// the target is not valid.
std::string Fragment(std::string_view target);

// The text made safe to show: invalid UTF-8 replaced, control and format characters turned into
// blanks, every run of white space one blank, no blank at either end; then at most limit
// characters (code points), a longer text cut to limit - 1 and "…".
std::string Text(std::string_view text, size_t limit);

}  // namespace desktop
