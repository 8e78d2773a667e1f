// The simulated shell: one small function per command, registered in the table below.
#include "device/shell.h"

#include <vector>

#include "device/events.h"
#include "device/shell_patterns.h"
#include "sdk/identity.h"
#include "sdk/path.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr std::string_view kHome = "/root";
constexpr std::string_view kKernel = "5.15.150";

using Words = std::vector<std::string>;

// What a command sees: the shell and its arguments (the words after the command's name).
struct Call {
  VirtualShell& shell;
  const Words& args;
  bool exit = false;
};

std::string Cd(Call& c) {
  if (!c.args.empty()) c.shell.SetCwd(sdk::ResolvePath(c.shell.Cwd(), c.args[0]));
  return "";
}

std::string Pwd(Call& c) { return c.shell.Cwd() + "\n"; }

std::string Ls(Call&) { return "bin  dev  etc  proc  root  tmp  usr  var\n"; }

std::string CatFiles(Call& c) {
  std::string out;
  for (std::string_view name : c.args) {
    if (const auto content = c.shell.File(sdk::ResolvePath(c.shell.Cwd(), name))) {
      out += *content;
    } else {
      out += sdk::Cat({"cat: ", name, ": No such file or directory\n"});
    }
  }
  return out;
}

std::string Echo(Call& c) {
  std::string out;
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i > 0) out += ' ';
    out += c.args[i];
  }
  return out + "\n";
}

std::string Id(Call&) { return "uid=0(root) gid=0(root) groups=0(root)\n"; }
std::string Whoami(Call&) { return "root\n"; }
std::string Hostname(Call& c) { return c.shell.Host() + "\n"; }

std::string Uname(Call& c) {
  if (c.args.empty()) return "Linux\n";
  if (c.args.size() == 1) {
    const std::string_view flag = c.args[0];
    if (flag == "-m") return "aarch64\n";
    if (flag == "-n") return c.shell.Host() + "\n";
    if (flag == "-r") return sdk::Cat({kKernel, "\n"});
    if (flag == "-s") return "Linux\n";
  }
  return sdk::Cat({"Linux ", c.shell.Host(), " ", kKernel, " #0 SMP aarch64 GNU/Linux\n"});
}

std::string Busybox(Call&) { return "BusyBox v1.30.1 multi-call binary.\n"; }
std::string Help(Call&) { return "Built-in commands: pwd, ls, cd, cat, echo, id, uname, exit\n"; }
std::string Fetch(Call&) { return "Connection timed out\n"; }

std::string Exit(Call& c) {
  c.exit = true;
  return "";
}

struct Command {
  std::string_view name;
  std::string (*run)(Call& c);
};

constexpr Command kCommands[] = {
    {"cd", Cd},         {"pwd", Pwd},           {"ls", Ls},       {"cat", CatFiles},    {"echo", Echo}, {"id", Id},
    {"whoami", Whoami}, {"hostname", Hostname}, {"uname", Uname}, {"busybox", Busybox}, {"help", Help}, {"wget", Fetch},
    {"curl", Fetch},    {"tftp", Fetch},        {"exit", Exit},   {"logout", Exit},
};

}  // namespace

Words ShellWords(std::string_view line) {
  Words words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string word;
    char quote = 0;
    for (; i < line.size() && (quote || (line[i] != ' ' && line[i] != '\t')); ++i) {
      const char c = line[i];
      if (quote == '\'') {
        if (c == '\'') {
          quote = 0;
        } else {
          word += c;
        }
      } else if (c == '\\' && i + 1 < line.size() && (!quote || line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else if (quote == '"' && c == '"') {
        quote = 0;
      } else if (!quote && (c == '\'' || c == '"')) {
        quote = c;
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

sdk::Event CommandEvent(std::string_view command) {
  const std::string lower = sdk::ToLower(command);
  if (IsDownloadCommand(lower)) {
    return RuleEvent("risk.download", "command", "Attempted to download a file in the simulated shell", command);
  }
  if (IsExecutionCommand(lower)) {
    return RuleEvent("risk.execution", "command", "Attempted to execute or prepare a program in the simulated shell", command);
  }
  return RuleEvent("access.command", "command", "Ran a command in the simulated shell", command);
}

VirtualShell::VirtualShell(const sdk::Input& in, std::string_view cwd)
    : in_(in), host_(sdk::IdentityValue(in, "hostname", "router")), cwd_(cwd.empty() ? kHome : cwd) {}

std::optional<std::string> VirtualShell::File(std::string_view path) const {
  for (const auto& [name, content] : in_.files) {
    if (sdk::CleanPath(name) == path) return content;
  }
  if (path == "/etc/passwd") return "root:x:0:0:root:/root:/bin/sh\n";
  if (path == "/etc/os-release") {
    return "NAME=\"OpenWrt\"\nVERSION=\"23.05.3\"\nID=\"openwrt\"\nPRETTY_NAME=\"OpenWrt 23.05.3\"\n";
  }
  if (path == "/proc/cpuinfo") return "processor : 0\nmodel name : ARMv8 Processor\n";
  if (path == "/etc/hostname") return host_ + "\n";
  return std::nullopt;
}

VirtualShell::Result VirtualShell::Run(std::string_view line) {
  if (const auto canned = in_.commands.find(std::string(line)); canned != in_.commands.end()) return {canned->second};
  const Words words = ShellWords(line);
  if (words.empty()) return {};
  const Words args(words.begin() + 1, words.end());
  for (const Command& command : kCommands) {
    if (command.name != words[0]) continue;
    Call call{*this, args};
    std::string output = command.run(call);
    return {std::move(output), call.exit};
  }
  return {sdk::Cat({words[0], ": not found\n"})};
}

sdk::Output ShellCommand(const sdk::Input& in, State& st, std::string_view line) {
  line = sdk::TrimSpace(line);
  if (line.size() > kMaxCommandBytes) return Refusal("Command exceeds 4095 bytes");
  if (line.empty()) return {};
  VirtualShell shell(in, st.cwd);
  VirtualShell::Result result = shell.Run(line);
  st.cwd = shell.Cwd();
  ++st.count;
  sdk::Output out;
  out.data = std::move(result.output);
  out.events.push_back(CommandEvent(line));
  out.close = result.exit || st.count >= kMaxShellCommands;
  return out;
}

}  // namespace decoys
