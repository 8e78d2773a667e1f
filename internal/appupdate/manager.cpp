#include "appupdate/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "appupdate/bootstrap.h"
#include "appupdate/files.h"
#include "appupdate/release.h"
#include "base/build.h"
#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/sync.h"
#include "httpclient/httpclient.h"

namespace appupdate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxManifest = 524288;
constexpr const char* kUserAgent = "Vellastone-Updater/1";
constexpr auto kClientTimeout = 600s;
constexpr auto kManifestTimeout = 30s;
constexpr int kMaxRedirects = 3;

bool Working(const std::string& phase) {
  return phase == "checking" || phase == "downloading" || phase == "verifying" || phase == "ready" ||
         phase == "installing";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string HostPort(const httpclient::URL& u) { return base::ToLower(u.host) + ":" + u.port; }

// One GET under the client's rules: the whole exchange within the deadline, at most three
// redirects in a row, each to https on the first request's host and port, checked here rather
// than left to the library. A broken rule fails with "release redirect is not allowed".
base::Result<httpclient::Response> Get(std::stop_token stop, std::string address, Clock::time_point deadline,
                                       size_t body_limit, std::function<bool(const httpclient::Response&)> on_head,
                                       std::function<bool(std::string_view)> on_body) {
  const auto first = httpclient::ParseURL(address);
  if (!first) return base::Fail("invalid update URL");
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return base::Fail("timed out");
    bool redirected = false;
    httpclient::Request req{
        .url = address,
        .headers = {{"User-Agent", kUserAgent}},
        .timeout = left,
        .bodyLimit = body_limit,
        .protocols = "https",
        .onHead =
            [&](const httpclient::Response& head) {
              if (IsRedirect(head.status) && !head.Header("Location").empty()) {
                redirected = true;
                return false;  // the redirect's own body is of no use
              }
              return !on_head || on_head(head);
            },
        .stop = stop,
    };
    if (on_body) req.onBody = on_body;
    auto r = httpclient::Do(req);
    if (!r) return r;
    if (!redirected) return r;
    const auto next = httpclient::ParseURL(r->redirect);
    if (redirects >= kMaxRedirects || !next || next->scheme != "https" || HostPort(*next) != HostPort(*first)) {
      return base::Fail("release redirect is not allowed");
    }
    address = r->redirect;
  }
}

int64_t ContentLength(const httpclient::Response& head) {
  const std::string text = head.Header("Content-Length");
  int64_t n = -1;
  if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc()) return -1;
  return n;
}

// The download's progress sink: counts what arrived and publishes it at most every 250 ms.
struct ProgressWriter {
  std::function<void(int64_t)> publish;
  int64_t n = 0;
  Clock::time_point last = Clock::now();
  void Write(size_t len) {
    n += static_cast<int64_t>(len);
    if (Clock::now() - last > 250ms) {
      publish(n);
      last = Clock::now();
    }
  }
};

// Removes a directory and everything in it when it goes.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

base::Result<std::string> MakeStagingDir(const std::string& updates) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string dir = base::JoinPath(updates, ".staging-" + base::NewID());
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return base::Fail(base::Error::Sys("mkdir " + dir, errno));
  }
  return base::Fail(base::Error::Sys("mkdir staging directory", EEXIST));
}

// Staging directories left by a process that died while staging; the caller holds stage.lock,
// so none of them is in use.
void RemoveDeadStaging(const std::string& updates) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(updates, ec)) {
    if (entry.path().filename().string().starts_with(".staging-")) {
      std::error_code rm;
      std::filesystem::remove_all(entry.path(), rm);
    }
  }
}

}  // namespace

std::string Repository() {
  const char* over = std::getenv("VELLASTONE_UPDATE_SERVER");
  std::string base = over != nullptr && *over != '\0' ? over : "https://updates.vellastone.app";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::unique_ptr<Manager> New(const std::string& data_dir) {
  auto m = std::make_unique<Manager>();
  m->dir = data_dir;
  m->url = Repository() + "/app/stable/manifest.json";
  m->platform = std::string(kPlatform);
  m->trust = OfficialTrust();
  m->current = base::kBuild;

  State s;
  if (!ReadJSON(m->Path("state.json"), s)) s = State{};
  m->SetProgramFields(s);
  if (s.phase == "checking" || s.phase == "downloading") {
    s.phase = "idle";
    s.error = "The previous download was interrupted. Check again to retry.";
  }
  if (s.available && m->current >= s.available->build) {
    s.available.reset();
    s.phase = "current";
  }
  Result r;
  if (ReadJSON(m->Path("result.json"), r)) {
    s.result = r.message;
    if (r.status == "rolled-back") {
      s.phase = "rolled-back";
      s.error = r.message;
    }
  }
  if (s.phase.empty()) s.phase = "idle";
  m->state_ = std::move(s);
  return m;
}

Manager::~Manager() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->request_stop();
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

std::string Manager::Path(const char* name) const { return base::JoinPath(UpdatesDir(dir), name); }

void Manager::SetProgramFields(appupdate::State& s) const {
  s.version = base::kVersion;
  s.build = current;
  s.platform = platform;
  s.repository = Repository();
  s.supported = true;
}

State Manager::State() {
  std::lock_guard lock(mu_);
  if (!busy_) {
    appupdate::State fresh;
    if (ReadJSON(Path("state.json"), fresh)) state_ = std::move(fresh);
  }
  SetProgramFields(state_);
  if (state_.available && current >= state_.available->build) {
    state_.available.reset();
    state_.phase = "current";
  }
  Result r;
  if (ReadJSON(Path("result.json"), r)) {
    state_.result = r.message;
    if (!busy_ && state_.checkedAt.Before(r.at)) {
      if (r.status == "updated" && r.build == current) {
        state_.phase = "current";
        state_.error.clear();
      } else if (r.status == "rolled-back") {
        state_.phase = "rolled-back";
        state_.error = r.message;
      }
    }
  }
  if (!busy_ && !Pending(dir) && Working(state_.phase)) {
    // A free stage.lock means the work that set this phase died with its process.
    if (auto held = Lock(Path("stage.lock"))) {
      state_.phase = "error";
      state_.error = "The previous update was interrupted. Check again to retry.";
    }
  }
  return state_;
}

bool Manager::Busy() {
  std::lock_guard lock(mu_);
  return busy_;
}

void Manager::Change(const std::function<void(appupdate::State&)>& edit) {
  std::lock_guard lock(mu_);
  edit(state_);
  (void)Atomic(Path("state.json"), state_);
}

void Manager::ReapTask() {
  // Only a task that has called Finish lets busy_ go, and it takes mu_ no more after that.
  if (task_.joinable()) task_.join();
}

base::Result<std::stop_token> Manager::Begin(const std::string& phase) {
  std::lock_guard lock(mu_);
  if (busy_) return base::Fail("an application update is already running");
  ReapTask();
  cancel_.emplace();
  busy_ = true;
  state_.phase = phase;
  state_.error.clear();
  return cancel_->get_token();
}

void Manager::Finish(const base::Status& outcome) {
  std::lock_guard lock(mu_);
  busy_ = false;
  if (cancel_) cancel_->request_stop();
  cancel_.reset();
  if (!outcome) {
    state_.error = outcome.error().Message();
    state_.phase = "error";
  }
  (void)Atomic(Path("state.json"), state_);
}

void Manager::Cancel() {
  std::lock_guard lock(mu_);
  if (cancel_ && state_.phase != "installing") cancel_->request_stop();
}

base::Status Manager::CheckAsync() {
  {
    // A task of ours that has finished may still be letting its stage.lock go.
    std::lock_guard lock(mu_);
    if (!busy_) ReapTask();
  }
  VS_TRY(base::MkdirAll(UpdatesDir(dir), 0700));
  auto lock = Lock(Path("stage.lock"));
  if (!lock) return std::unexpected(lock.error());
  auto stop = Begin("checking");
  if (!stop) return std::unexpected(stop.error());
  std::lock_guard guard(mu_);
  task_ = std::thread([this, stop = *stop, held = std::move(*lock)]() mutable {
    auto checked = Check(stop);
    Finish(checked ? base::Status() : base::Status(std::unexpected(checked.error())));
    held.Release();
  });
  return {};
}

base::Status Manager::InstallAsync(int64_t build, Handoff handoff) {
  auto stop = Begin("downloading");
  if (!stop) return std::unexpected(stop.error());
  std::lock_guard guard(mu_);
  task_ = std::thread([this, stop = *stop, build, handoff = std::move(handoff)] {
    base::Status outcome;
    auto staged = Stage(stop, build);
    if (staged && stop.stop_requested()) staged = base::Fail("the update was cancelled");
    if (!staged) {
      outcome = std::unexpected(staged.error());
    } else {
      Change([](appupdate::State& s) { s.phase = "installing"; });
      outcome = handoff(*staged);
    }
    Finish(outcome);
  });
  return {};
}

void Manager::Run(std::stop_token stop) {
  auto wait = std::chrono::nanoseconds(3s);
  while (base::SleepFor(stop, wait)) {
    const char* off = std::getenv("VELLASTONE_DISABLE_UPDATE_CHECKS");
    if ((off == nullptr || std::string_view(off) != "1") && !Pending(dir)) {
      // Compared as instants: the zero time of a manager that never checked is centuries away.
      if (State().checkedAt.Before(base::Now().Add(-std::chrono::hours(6)))) (void)CheckAsync();
    }
    uint16_t jitter = 0;
    base::RandomFill(&jitter, sizeof jitter);
    wait = std::chrono::hours(6) + std::chrono::seconds(jitter % 1800);
  }
  Cancel();
}

base::Result<std::string> Manager::Fetch(std::stop_token stop, const std::string& address, size_t limit) {
  // The manifest's own deadline lies well within the client's.
  const auto deadline = Clock::now() + kManifestTimeout;
  auto r = Get(stop, address, deadline, limit, nullptr, nullptr);
  if (!r) return base::Fail("Could not reach the update server. Try again later.");
  if (r->status != 200)
    return base::Failf("Update server returned HTTP {}. Your installed app is unchanged.", r->status);
  if (r->truncated) return base::Fail("update response exceeded its limit");
  return std::move(r->body);
}

base::Result<Manager::Checked> Manager::Check(std::stop_token stop) {
  const auto u = httpclient::ParseURL(url);
  if (!u || u->scheme != "https" || u->host.empty() || u->userinfo) {
    return base::Fail("an HTTPS update manifest is required");
  }
  auto raw = Fetch(stop, url, kMaxManifest);
  Change([](appupdate::State& s) { s.checkedAt = base::Now(); });
  if (!raw) return std::unexpected(raw.error());
  auto m = Decode(*raw, trust, true, base::Now());
  if (!m) return std::unexpected(m.error());
  if (m->release.minimumUpdater > 1 || m->release.bindingApi != 1) {
    return base::Fail("This release requires a new installer. Existing monitoring is unchanged.");
  }
  auto archive = m->release.artifacts.find(platform);
  if (archive == m->release.artifacts.end()) return base::Fail("No release is available for this platform yet.");

  VS_TRY(base::MkdirAll(UpdatesDir(dir), 0700));
  auto metadata = Lock(Path("metadata.lock"));
  if (!metadata) return std::unexpected(metadata.error());
  Accepted accepted;
  if (auto read = ReadJSON(Path("accepted.json"), accepted); !read && !read.error().NotFound()) {
    return base::Fail("Saved update verification state is unreadable");
  }
  const std::string digest = CanonicalDigest(*m);
  if (m->release.build < accepted.build || m->sequence < accepted.sequence ||
      (m->sequence == accepted.sequence && !accepted.digest.empty() && accepted.digest != digest)) {
    return base::Fail("stale or inconsistent release metadata was rejected");
  }
  VS_TRY(Atomic(Path("accepted.json"), Accepted{m->release.build, m->sequence, digest}));
  const Release& rel = m->release;
  const int64_t size = archive->second.length;
  Change([&](appupdate::State& s) {
    s.error.clear();
    if (rel.build > current) {
      s.available = Available{rel.version, rel.build, rel.notes.value_or(std::vector<std::string>{}), size};
      s.phase = "available";
    } else {
      s.available.reset();
      s.phase = "current";
    }
  });
  return Checked{std::move(*raw), std::move(*m)};
}

base::Result<std::string> Manager::Stage(std::stop_token stop, int64_t build) {
  const std::string updates = UpdatesDir(dir);
  VS_TRY(base::MkdirAll(updates, 0700));
  auto stage_lock = Lock(Path("stage.lock"));
  if (!stage_lock) return std::unexpected(stage_lock.error());
  RemoveDeadStaging(updates);

  auto checked = Check(stop);
  if (!checked) return std::unexpected(checked.error());
  const Manifest& m = checked->manifest;
  if (m.release.build <= current || m.release.build != build) {
    return base::Fail("The available build changed. Review the update and try again.");
  }
  const Artifact& archive = m.release.artifacts.at(platform);
  auto reset_progress = [&](appupdate::State& s) {
    s.phase = "downloading";
    s.downloaded = 0;
    s.total = archive.length;
  };
  Change(reset_progress);

  auto staging = MakeStagingDir(updates);
  if (!staging) return std::unexpected(staging.error());
  RemoveOnExit remove_staging{*staging};
  auto address = ArtifactURL(url, archive);
  if (!address) return std::unexpected(address.error());

  const std::string bundle = base::JoinPath(*staging, "bundle.zip");
  base::Fd out;
  std::optional<base::Error> head_error;
  std::optional<base::Error> write_error;
  ProgressWriter progress{[this](int64_t n) { Change([n](appupdate::State& s) { s.downloaded = n; }); }};
  int64_t received = 0;
  auto r = Get(
      stop, *address, Clock::now() + kClientTimeout, 0,
      [&](const httpclient::Response& head) {
        if (head.status != 200) return false;
        if (ContentLength(head) > archive.length) {
          head_error = base::Error("download is larger than the signed release");
          return false;
        }
        out.reset(::open(bundle.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out) {
          head_error = base::Error::Sys("create " + bundle, errno);
          return false;
        }
        Change(reset_progress);
        progress.last = Clock::now();
        return true;
      },
      [&](std::string_view piece) {
        // At most length + 1 bytes are kept: one more than signed is enough to refuse it.
        const int64_t room = archive.length + 1 - received;
        if (room <= 0) return false;
        const std::string_view kept =
            piece.substr(0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(piece.size()))));
        if (auto w = base::WriteAll(out.get(), kept); !w) {
          write_error = w.error();
          return false;
        }
        received += static_cast<int64_t>(kept.size());
        progress.Write(kept.size());
        return kept.size() == piece.size();
      });
  if (head_error) return base::Fail(*head_error);
  if (write_error) return base::Fail("download interrupted: " + write_error->Message());
  if (!r) {
    // Once the answer's head has arrived the failure interrupted the copy of its body.
    if (out) return base::Fail("download interrupted: " + r.error().Message());
    return base::Fail("The update download could not finish. Try again.");
  }
  if (r->status != 200) return base::Failf("Download server returned HTTP {}", r->status);
  if (::fsync(out.get()) != 0) return base::Fail("download interrupted: " + base::SysText(errno));
  if (::close(out.release()) != 0) return base::Fail("download interrupted: " + base::SysText(errno));
  if (received != archive.length) return base::Fail("incomplete or oversized update download");
  Change([received](appupdate::State& s) {
    s.phase = "verifying";
    s.downloaded = received;
  });

  const std::string unpacked = base::JoinPath(*staging, "unpacked");
  VS_TRY(Extract(bundle, unpacked, archive));
  VS_TRY(AtomicBytes(base::JoinPath(unpacked, "release.json"), checked->raw));

  VS_TRY(base::MkdirAll(base::JoinPath(updates, "releases"), 0700));
  const std::string release = ReleaseDir(dir, build);
  struct stat st {};
  const bool exists = ::lstat(release.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return base::Fail(base::Error::Sys("lstat " + release, errno));
  if (exists) {
    auto active = ReadRecordBytes(Path("active.json"));
    auto raw_active = active ? base::json::RawMember(*active, "manifest")
                             : base::Result<std::optional<std::string_view>>(std::nullopt);
    if (active) {
      auto am = Decode(raw_active && *raw_active ? **raw_active : std::string_view(), trust, false, base::Now());
      if (!am) return std::unexpected(am.error());
      if (am->release.build == build) return base::Fail("this release is already active; reopen the app");
    }
  }
  if (stop.stop_requested()) return base::Fail("the update was cancelled");
  if (exists) {
    // One exchange swaps the old release for the new one, so the release directory is always
    // whole; the old one leaves with the staging directory.
    if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, release.c_str(), RENAME_EXCHANGE) != 0) {
      return base::Fail(base::Error::Sys("rename " + release, errno));
    }
  } else if (::rename(unpacked.c_str(), release.c_str()) != 0) {
    return base::Fail(base::Error::Sys("rename " + release, errno));
  }
  if (auto d = base::Fd(::open(base::JoinPath(updates, "releases").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
    ::fsync(d.get());
  }
  Change([](appupdate::State& s) { s.phase = "ready"; });
  return base::JoinPath(release, "release.json");
}

}  // namespace appupdate
