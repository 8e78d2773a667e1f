// The shell of the Android decoy: properties, activity and package commands, settings, and the
// simulated shell for everything else.
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "device/adb.h"
#include "device/events.h"
#include "device/helpers.h"
#include "device/shell.h"
#include "sdk/identity.h"
#include "sdk/path.h"
#include "sdk/text.h"

namespace decoys::adb {
namespace {

using Words = std::vector<std::string>;

constexpr std::string_view kUnsupported = "Unsupported arguments\n";
constexpr std::string_view kBuiltinPackages = "package:com.android.settings\npackage:com.android.tv.launcher\n";

std::map<std::string, std::string> Properties(const sdk::Input& in) {
  return {
      {"ro.build.type", "userdebug"},
      {"ro.build.version.release", "11"},
      {"ro.build.version.sdk", "30"},
      {"ro.debuggable", "1"},
      {"ro.product.cpu.abi", "arm64-v8a"},
      {"ro.product.device", DeviceName(in)},
      {"ro.product.manufacturer", sdk::IdentityValue(in, "manufacturer", "Generic")},
      {"ro.product.model", Model(in)},
      {"ro.secure", "0"},
      {"service.adb.tcp.port", "5555"},
  };
}

// What one command does: its output, and the event that replaces the plain command event.
struct Run {
  const sdk::Input& in;
  State& st;
  std::string_view command;
  const Words& args;  // the words after the command's name
  std::string output;
  std::optional<sdk::Event> event;

  void Raise(std::string_view detection, std::string_view summary) { event = RuleEvent(detection, "command", summary, command); }
};

void Getprop(Run& r) {
  const auto props = Properties(r.in);
  if (r.args.empty()) {
    for (const auto& [key, value] : props) r.output += sdk::Cat({"[", key, "]: [", value, "]\n"});
  } else if (r.args.size() == 1) {
    const auto it = props.find(std::string(r.args[0]));
    r.output = sdk::Cat({it == props.end() ? std::string_view() : std::string_view(it->second), "\n"});
  } else {
    r.output = kUnsupported;
  }
}

void Am(Run& r) {
  if (r.args.empty() || (r.args[0] != "start" && r.args[0] != "startservice" && r.args[0] != "broadcast")) {
    r.output = kUnsupported;
    return;
  }
  r.output = "Starting: Intent\n";
  r.Raise("risk.execution", "Requested an Android application or service launch");
}

// The package an APK file installs: its file name without ".apk", when that is a valid name.
std::string PackageOf(std::string_view file) {
  std::string_view name = sdk::BaseName(file);
  if (name.size() <= 4 || !sdk::EqualFoldASCII(name.substr(name.size() - 4), ".apk")) return "";
  name.remove_suffix(4);
  return IsObjectName(name) ? std::string(name) : "";
}

void Pm(Run& r) {
  std::vector<std::string>& packages = r.st.androidPackages;
  const std::string_view sub = r.args.empty() ? std::string_view() : r.args[0];
  if (sub == "list" && r.args.size() == 2 && r.args[1] == "packages") {
    r.output = kBuiltinPackages;
    for (const std::string& p : packages) r.output += sdk::Cat({"package:", p, "\n"});
  } else if (sub == "path" && r.args.size() == 2) {
    r.output = sdk::Cat({"package:/system/app/", r.args[1], "/base.apk\n"});
  } else if (sub == "install" && r.args.size() >= 2 && !PackageOf(r.args.back()).empty()) {
    const std::string package = PackageOf(r.args.back());
    if (std::find(packages.begin(), packages.end(), package) == packages.end()) packages.push_back(package);
    r.output = "Success\n";
    r.Raise("risk.execution", "Attempted to install an Android application");
  } else if (sub == "uninstall" && r.args.size() >= 2) {
    std::erase(packages, std::string(r.args.back()));
    r.output = "Success\n";
    r.Raise("risk.disruption", "Attempted to remove an Android application");
  } else {
    r.output = kUnsupported;
  }
}

void Ps(Run& r) {
  r.output =
      "USER PID PPID VSZ RSS WCHAN ADDR S NAME\nroot 1 0 0 0 0 0 S init\nroot 200 1 0 0 0 0 S adbd\n"
      "system 300 1 0 0 0 0 S system_server\n";
}

void Uname(Run& r) { r.output = sdk::Cat({"Linux ", DeviceName(r.in), " 4.9.269 aarch64\n"}); }

void Settings(Run& r) {
  const std::string_view sub = r.args.empty() ? std::string_view() : r.args[0];
  if (sub != "get" && sub != "put") {
    r.output = kUnsupported;
    return;
  }
  if (r.args.size() != (sub == "get" ? 3u : 4u)) {
    r.output = "Bad arguments\n";
    return;
  }
  const std::string key = sdk::Cat({r.args[1], "/", r.args[2]});
  if (sub == "put") {
    r.st.androidSettings[key] = std::string(r.args[3]);
    return;
  }
  const auto it = r.st.androidSettings.find(key);
  r.output = sdk::Cat({it == r.st.androidSettings.end() ? std::string_view() : std::string_view(it->second), "\n"});
}

void Reboot(Run& r) { r.Raise("risk.disruption", "Requested an Android device restart"); }

struct Command {
  std::string_view name;
  void (*run)(Run& r);
};

constexpr Command kCommands[] = {
    {"getprop", Getprop}, {"am", Am}, {"pm", Pm}, {"ps", Ps}, {"uname", Uname}, {"settings", Settings}, {"reboot", Reboot},
};

}  // namespace

void AndroidCommand(const sdk::Input& in, State& st, std::string_view command, Reply& reply) {
  command = sdk::TrimSpace(command);
  if (command.size() > kMaxCommandBytes) {
    reply.refused = true;
    reply.refusal = "Android command exceeds limit";
    return;
  }
  const Words words = ShellWords(command);
  if (words.empty()) return;
  const Words args(words.begin() + 1, words.end());
  Run run{in, st, command, args, {}, {}};
  bool known = false;
  for (const Command& c : kCommands) {
    if (c.name != words[0]) continue;
    c.run(run);
    known = true;
    break;
  }
  if (!known) {
    VirtualShell shell(in, st.cwd);
    run.output = shell.Run(command).output;
    st.cwd = shell.Cwd();
  }
  reply.stream += run.output;
  reply.events.push_back(run.event ? std::move(*run.event) : CommandEvent(command));
}

}  // namespace decoys::adb
