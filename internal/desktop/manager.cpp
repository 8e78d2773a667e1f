#include <re2/re2.h>

#include "base/process.h"
#include "base/file.h"
#include "desktop/desktop.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusCache = 10s;
constexpr auto kStatusTimeout = 4s;
constexpr auto kSendTimeout = 8s;
constexpr auto kAuthorizeTimeout = 5min;

bool ValidMessageId(std::string_view id) {
  static const re2::RE2 pattern("^[a-zA-Z0-9-]{1,100}$");
  return re2::RE2::FullMatch(id, pattern);
}

}  // namespace

Manager::Manager(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

Manager::~Manager() { Close(); }

void Manager::Authorize() {
  std::lock_guard lock(mu_);
  if (requesting_ || closed_) return;
  // A finished earlier request has let go of mu_ already, so joining it here cannot wait on us.
  if (authorizer_.joinable()) authorizer_.join();
  requesting_ = true;
  authorizer_ = std::thread([this] {
    State answer = driver_->Authorize(Deadline::In(kAuthorizeTimeout, stop_.get_token()));
    std::lock_guard lock(mu_);
    cached_ = std::move(answer);
    checked_ = std::chrono::steady_clock::now();
    requesting_ = false;
  });
}

void Manager::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stop_.request_stop();
  }
  if (authorizer_.joinable()) authorizer_.join();
  driver_->Close();
}

base::Status Manager::Send(const Message& message, std::stop_token stop) {
  if (!ValidTarget(message.target) || !ValidMessageId(message.id)) {
    return base::Fail("invalid desktop notification");
  }
  Message m = message;
  m.title = Text(m.title, 100);
  m.subtitle = Text(m.subtitle, 180);
  m.body = Text(m.body, 420);
  auto sent = driver_->Send(Deadline::In(kSendTimeout, std::move(stop)), m);
  if (!sent) {
    std::lock_guard lock(mu_);
    checked_ = {};
  }
  return sent;
}

State Manager::Status() {
  std::lock_guard lock(mu_);
  if (requesting_) {
    return {.platform = "linux", .state = "requesting",
            .detail = "Respond to the operating system\u2019s permission prompt"};
  }
  const auto now = std::chrono::steady_clock::now();
  if (checked_ != std::chrono::steady_clock::time_point{} && now - checked_ < kStatusCache) return cached_;
  cached_ = driver_->Status(Deadline::In(kStatusTimeout, stop_.get_token()));
  checked_ = std::chrono::steady_clock::now();
  return cached_;
}

std::unique_ptr<Manager> New(const std::string& data_dir) {
  auto exe = base::ExecutablePath();
  return New(data_dir, exe ? base::DirName(*exe) : std::string("."));
}

std::unique_ptr<Manager> New(const std::string& data_dir, const std::string& program_dir) {
  return std::make_unique<Manager>(NewLinuxDriver({.data_dir = data_dir, .program_dir = program_dir}));
}

}  // namespace desktop
