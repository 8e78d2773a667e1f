#include "core/config/helpers.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/ip.h"
#include "branding/branding.h"

namespace core {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string HomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "";
}

std::string UserConfigDir() {
  if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  const std::string home = HomeDir();
  return home.empty() ? "" : base::JoinPath(home, ".config");
}

std::string DataDir() {
  if (std::string dir = Env("VELLASTONE_DATA"); !dir.empty()) return dir;
  if (std::string dir = Env("ORLENQUIST_DATA"); !dir.empty()) return dir;
  return branding::DataDir(UserConfigDir());
}

bool Allowed(std::string_view source, const Config& cfg) {
  const auto addr = base::IPAddr::Parse(source.substr(0, source.find('%')));
  if (!addr) return false;
  const base::IPAddr a = addr->Unmap();
  for (const auto& n : cfg.allowedNetworks) {
    const auto p = base::IPPrefix::Parse(n);
    if (p && p->Contains(a)) return true;
  }
  return a.IsLoopback();
}

}  // namespace core
