#include "desktop/endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "desktop/desktop.h"
#include "httpclient/httpclient.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEndpointFile = "dashboard-endpoint.json";
constexpr const char* kLaunchPage = "dashboard-launch.html";
constexpr size_t kMaxEndpointBytes = 2048;

// Both files are written again at every dashboard start, so they are not flushed to disk.
base::Status PrivateFile(const std::string& dir, const std::string& name, std::string_view bytes) {
  return base::WriteFileAtomic(base::JoinPath(dir, name), bytes,
                               {.temp_prefix = ".dashboard-", .mode = 0600, .dir_mode = 0700, .sync = false});
}

std::string LaunchPage(const std::string& url, const std::string& token) {
  std::string launch = url.substr(0, url.find('#')) + "#launch=" + token;
  std::string literal;
  base::json::AppendString(literal, launch);
  return "<!doctype html>\n"
         "<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<title>Opening Vellastone</title>\n"
         "<script>\n"
         "let launch = " + literal + ";\n"
         "const target = window.location.hash.slice(1);\n"
         "if (/^(notifications|decoys|incident\\/[a-f0-9]{24})$/.test(target)) {\n"
         "  launch += \"&target=\" + encodeURIComponent(target);\n"
         "}\n"
         "window.location.replace(launch);\n"
         "</script></head><body></body></html>\n";
}

bool LoopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

}  // namespace

base::Status SaveEndpoint(const std::string& data_dir, const std::string& url, const std::string& instance,
                          const std::string& token, const std::string& certificate_sha256) {
  const Endpoint e{.url = url, .instance = instance, .bootstrap = token, .certificateSha256 = certificate_sha256};
  VS_TRY(PrivateFile(data_dir, kEndpointFile, base::json::Encode(e)));
  if (!httpclient::ParseURL(url)) return base::Fail("invalid dashboard URL");
  return PrivateFile(data_dir, kLaunchPage, LaunchPage(url, token));
}

void RemoveEndpoint(const std::string& data_dir, const std::string& instance) {
  const std::string path = base::JoinPath(data_dir, kEndpointFile);
  auto text = base::ReadFileLimited(path, kMaxEndpointBytes, "too large");
  Endpoint e;
  if (!text || !base::json::Decode(*text, e, false) || e.instance != instance) return;
  ::unlink(path.c_str());
  ::unlink(base::JoinPath(data_dir, kLaunchPage).c_str());
}

std::string ExistingURL(const std::string& data_dir) {
  auto text = base::ReadFileLimited(base::JoinPath(data_dir, kEndpointFile), kMaxEndpointBytes, "too large");
  Endpoint e;
  if (!text || !base::json::Decode(*text, e, false) || e.instance.size() != 64) return "";
  auto u = httpclient::ParseURL(e.url);
  if (!u || u->scheme != "http" || !LoopbackHost(u->host) || u->userinfo || u->port.empty() || u->query ||
      u->fragment || u->path != "/") {
    return "";
  }
  auto answer = httpclient::Do(
      {.url = e.url + "api/health", .timeout = 1s, .bodyLimit = 0, .protocols = "http", .direct = true});
  if (!answer || answer->status != 200) return "";
  std::string seen = answer->Header("X-Vellastone-Instance");
  if (seen.empty()) seen = answer->Header("X-Varrowe-Instance");
  return seen == e.instance ? e.url : "";
}

base::Result<Endpoint> ReadLaunchEndpoint(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, kEndpointFile);
  auto st = base::Lstat(path);
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 077) != 0 || st->st_size > static_cast<off_t>(kMaxEndpointBytes)) {
    return base::Fail("private dashboard launch metadata is unavailable");
  }
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::Fail(base::Error::Sys("open " + path, errno));
  auto text = base::ReadAllLimited(fd.get(), kMaxEndpointBytes, "too large");
  Endpoint e;
  if (!text || !base::json::Decode(*text, e, false) || e.bootstrap.size() != 64 || e.instance.size() != 64) {
    return base::Fail("invalid dashboard launch metadata");
  }
  if (ExistingURL(data_dir) != e.url) return base::Fail("dashboard instance changed");
  return e;
}

std::string LaunchURL(const std::string& data_dir, const std::string& target) {
  std::string path;
  for (const auto& part : base::Split(base::AbsPath(base::JoinPath(data_dir, kLaunchPage)), '/')) {
    if (!part.empty()) path += "/" + httpclient::PathEscape(part);
  }
  return "file://" + path + (ValidTarget(target) ? "#" + target : "");
}

void OpenLaunchPage(const std::string& data_dir, const std::string& target) {
  const std::string page = LaunchURL(data_dir, target);
  auto launch = [](const std::string& program, std::vector<std::string> args) {
    base::SpawnOptions o;
    o.path = program;
    o.args = std::move(args);
    o.new_session = true;
    auto child = base::Spawn(o);
    if (!child) return false;
    // The window outlives this process; the reaper only collects its exit.
    std::thread([c = std::move(*child)]() mutable { (void)c.Wait(); }).detach();
    return true;
  };
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"}) {
    const std::string path = base::LookPath(name);
    if (!path.empty() && launch(path, {name, "--app=" + page})) return;
  }
  if (const std::string xdg = base::LookPath("xdg-open"); !xdg.empty()) (void)launch(xdg, {"xdg-open", page});
}

}  // namespace desktop
