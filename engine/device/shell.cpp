// The simulated shell: one small function per command, registered in the table below.
#include "device/shell.h"

#include <cctype>
#include <map>
#include <vector>

#include "device/events.h"
#include "device/shell_patterns.h"
#include "sdk/clock.h"
#include "sdk/identity.h"
#include "sdk/path.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr std::string_view kHome = "/root";
constexpr std::string_view kNoSuchFile = ": No such file or directory\n";

// The folders every device has, beside those that hold a file.
constexpr std::string_view kTopDirs[] = {"/bin", "/dev", "/etc", "/proc", "/root", "/tmp", "/usr", "/var"};

using Words = std::vector<std::string>;

// What a command sees: the shell and its arguments (the words after the command's name).
struct Call {
  VirtualShell& shell;
  const Words& args;
  bool exit = false;
};

// The option letters of the leading words that begin with "-" (up to "--"), and the operands.
struct Options {
  std::string letters;
  Words operands;
  bool Has(char c) const { return letters.find(c) != std::string::npos; }
};

Options ParseOptions(const Words& args) {
  Options o;
  bool done = false;
  for (const std::string& a : args) {
    if (!done && a == "--") {
      done = true;
    } else if (!done && a.size() > 1 && a[0] == '-') {
      o.letters += a.substr(1);
    } else {
      o.operands.push_back(a);
    }
  }
  return o;
}

std::string PadLeft(std::string_view s, size_t width) {
  return s.size() >= width ? std::string(s) : sdk::Cat({std::string(width - s.size(), ' '), s});
}
std::string PadRight(std::string_view s, size_t width) {
  return s.size() >= width ? std::string(s) : sdk::Cat({s, std::string(width - s.size(), ' ')});
}

std::string Cd(Call& c) {
  const std::string_view arg = c.args.empty() ? kHome : std::string_view(c.args[0]);
  const std::string dir = sdk::ResolvePath(c.shell.Cwd(), arg);
  if (!c.shell.IsDir(dir)) {
    return sdk::Cat({"cd: can't cd to ", arg, c.shell.File(dir) ? ": Not a directory\n" : kNoSuchFile});
  }
  c.shell.SetCwd(dir);
  return "";
}

std::string Pwd(Call& c) { return c.shell.Cwd() + "\n"; }

// "Jan  2 15:04", the form of a time within the last half year in a long listing.
std::string ListingTime(int64_t unix_seconds) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sdk::UTCTime t = sdk::ToUTC(unix_seconds);
  return sdk::Cat({kMonths[t.month - 1], " ", PadLeft(std::to_string(t.day), 2), " ", sdk::ZeroPadded(t.hour, 2), ":",
                   sdk::ZeroPadded(t.minute, 2)});
}

// One line of a long listing, whose times are those of the device's last boot, when its file
// systems were mounted.
std::string LongLine(const VirtualShell& shell, std::string_view path, std::string_view name, int64_t boot) {
  const bool proc = path == "/proc" || path.starts_with("/proc/");
  std::string mode = proc ? "-r--r--r--" : "-rw-r--r--";
  size_t links = 1, size = 0;
  if (shell.IsDir(path)) {
    mode = path == "/tmp" ? "drwxrwxrwt" : proc ? "dr-xr-xr-x" : "drwxr-xr-x";
    links = 2;
    for (const VirtualShell::Entry& e : shell.List(path)) links += e.dir ? 1 : 0;
  } else if (!proc) {
    size = shell.File(path).value_or("").size();  // the kernel's own files tell no size
  }
  return sdk::Cat({mode, " ", PadLeft(std::to_string(links), 4), " ", PadRight("root", 8), " ", PadRight("root", 8), " ",
                   PadLeft(std::to_string(size), 9), " ", ListingTime(boot), " ", name, "\n"});
}

// The named entries (path and the name to show) of one listing, as the options ask: a long line
// each, one name a line, or the names on one line.
using Named = std::vector<std::pair<std::string, std::string>>;
std::string Listing(const VirtualShell& shell, const Options& o, const Named& items) {
  const int64_t boot = o.Has('l') ? sdk::BootUnixNanos(shell.In()) / sdk::kNanosPerSecond : 0;
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& [path, name] = items[i];
    if (o.Has('l')) {
      out += LongLine(shell, path, name, boot);
    } else {
      out += name;
      out += o.Has('1') || i + 1 == items.size() ? "\n" : "  ";
    }
  }
  return out;
}

std::string Ls(Call& c) {
  const Options o = ParseOptions(c.args);
  const Words operands = o.operands.empty() ? Words{"."} : o.operands;
  std::string errors;
  Named files, dirs;
  for (const std::string& name : operands) {
    const std::string path = sdk::ResolvePath(c.shell.Cwd(), name);
    if (c.shell.IsDir(path) && !o.Has('d')) {
      dirs.emplace_back(path, name);
    } else if (c.shell.IsDir(path) || c.shell.File(path)) {
      files.emplace_back(path, name);
    } else {
      errors += sdk::Cat({"ls: ", name, kNoSuchFile});
    }
  }
  std::string out = errors + Listing(c.shell, o, files);
  for (size_t i = 0; i < dirs.size(); ++i) {
    const auto& [path, name] = dirs[i];
    if (!files.empty() || i > 0) out += "\n";
    if (operands.size() > 1) out += name + ":\n";
    Named entries;
    if (o.Has('a')) {
      entries.emplace_back(path, ".");
      entries.emplace_back(sdk::ParentDir(path), "..");
    }
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const VirtualShell::Entry& e : c.shell.List(path)) {
      if (e.name.starts_with(".") && !o.Has('a') && !o.Has('A')) continue;
      entries.emplace_back(prefix + e.name, e.name);
    }
    out += Listing(c.shell, o, entries);
  }
  return out;
}

std::string CatFiles(Call& c) {
  std::string out;
  for (std::string_view name : c.args) {
    const std::string path = sdk::ResolvePath(c.shell.Cwd(), name);
    if (c.shell.IsDir(path)) {
      out += sdk::Cat({"cat: ", name, ": Is a directory\n"});
    } else if (const auto content = c.shell.File(path)) {
      out += *content;
    } else {
      out += sdk::Cat({"cat: ", name, kNoSuchFile});
    }
  }
  return out;
}

// The backslash escapes of "echo -e"; false once "\c" asks for no further output.
bool Unescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    static constexpr std::string_view kFrom = "\\abefnrtv", kTo = "\\\a\b\x1b\f\n\r\t\v";
    if (const size_t k = kFrom.find(e); k != std::string_view::npos) {
      out += kTo[k];
    } else if (e == 'c') {
      return false;
    } else if (e == '0') {
      int v = 0;
      for (int n = 0; n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++n) v = v * 8 + (s[++i] - '0');
      out += static_cast<char>(v);
    } else if (e == 'x' && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
      int v = 0;
      for (int n = 0; n < 2 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])); ++n) {
        const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(s[++i])));
        v = v * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
      }
      out += static_cast<char>(v);
    } else {
      out += '\\';
      out += e;
    }
  }
  return true;
}

std::string Echo(Call& c) {
  // Leading words made only of the letters n, e and E are options, as the device's echo reads
  // them; any other word ends the options.
  bool newline = true, escapes = false;
  size_t first = 0;
  for (; first < c.args.size(); ++first) {
    const std::string& a = c.args[first];
    if (a.size() < 2 || a[0] != '-' || a.find_first_not_of("neE", 1) != std::string::npos) break;
    for (const char f : std::string_view(a).substr(1)) {
      if (f == 'n') newline = false;
      if (f == 'e') escapes = true;
      if (f == 'E') escapes = false;
    }
  }
  std::string out;
  for (size_t i = first; i < c.args.size(); ++i) {
    if (i > first) out += ' ';
    if (!escapes) {
      out += c.args[i];
    } else if (!Unescape(c.args[i], out)) {
      return out;
    }
  }
  return newline ? out + "\n" : out;
}

std::string Id(Call& c) {
  const Options o = ParseOptions(c.args);
  // One of the user's numbers (-u, -g, -G), or with -n its name.
  if (o.Has('u') || o.Has('g') || o.Has('G')) return o.Has('n') ? "root\n" : "0\n";
  return "uid=0(root) gid=0(root) groups=0(root)\n";
}

std::string Whoami(Call&) { return "root\n"; }
std::string Hostname(Call& c) { return c.shell.Host() + "\n"; }

std::string Uname(Call& c) {
  if (c.args.empty()) return "Linux\n";
  const Options o = ParseOptions(c.args);
  const std::string all = sdk::Cat({"Linux ", c.shell.Host(), " ", kKernelRelease, " #0 SMP aarch64 GNU/Linux\n"});
  if (!o.operands.empty() || o.letters.find_first_not_of("asnrvmo") != std::string::npos) return all;
  if (o.Has('a')) return all;
  // The fields in the order the device prints them, whatever the order asked.
  const std::pair<char, std::string_view> fields[] = {
      {'s', "Linux"}, {'n', c.shell.Host()}, {'r', kKernelRelease}, {'v', "#0 SMP"}, {'m', "aarch64"}, {'o', "GNU/Linux"}};
  std::string out;
  for (const auto& [flag, value] : fields) {
    if (!o.Has(flag)) continue;
    if (!out.empty()) out += ' ';
    out += value;
  }
  return out + "\n";
}

std::string Help(Call&) { return "Built-in commands: pwd, ls, cd, cat, echo, id, uname, exit\n"; }
std::string Fetch(Call&) { return "Connection timed out\n"; }

std::string Exit(Call& c) {
  c.exit = true;
  return "";
}

std::string Busybox(Call& c);

struct Command {
  std::string_view name;
  std::string (*run)(Call& c);
  bool applet;  // also run as "busybox <name>"; the rest are the shell's own or another program
};

constexpr Command kCommands[] = {
    {"cd", Cd, false},          {"pwd", Pwd, true},     {"ls", Ls, true},         {"cat", CatFiles, true},
    {"echo", Echo, true},       {"id", Id, true},       {"whoami", Whoami, true}, {"hostname", Hostname, true},
    {"uname", Uname, true},     {"busybox", Busybox, true}, {"help", Help, false}, {"wget", Fetch, true},
    {"curl", Fetch, false},     {"tftp", Fetch, true},  {"exit", Exit, false},    {"logout", Exit, false},
};

const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Alone it names itself; with an argument it runs that applet.
std::string Busybox(Call& c) {
  if (c.args.empty()) return "BusyBox v1.30.1 multi-call binary.\n";
  const Command* applet = FindCommand(c.args[0]);
  if (!applet || !applet->applet) return sdk::Cat({c.args[0], ": applet not found\n"});
  const Words args(c.args.begin() + 1, c.args.end());
  Call call{c.shell, args};
  std::string out = applet->run(call);
  c.exit = call.exit;
  return out;
}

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
    : VirtualShell(in, cwd, sdk::IdentityValue(in, "hostname", "router")) {}

VirtualShell::VirtualShell(const sdk::Input& in, std::string_view cwd, std::string host)
    : in_(in), host_(std::move(host)), cwd_(cwd.empty() ? kHome : cwd) {
  files_ = {
      {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"},
      {"/etc/os-release", "NAME=\"OpenWrt\"\nVERSION=\"23.05.3\"\nID=\"openwrt\"\nPRETTY_NAME=\"OpenWrt 23.05.3\"\n"},
      {"/proc/cpuinfo", "processor : 0\nmodel name : ARMv8 Processor\n"},
      {"/etc/hostname", host_ + "\n"},
  };
  for (const auto& [name, content] : in_.files) {
    std::string path = sdk::CleanPath(name);
    if (path != "/") files_[std::move(path)] = content;
  }
}

std::optional<std::string> VirtualShell::File(std::string_view path) const {
  if (IsDir(path)) return std::nullopt;
  const auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool VirtualShell::IsDir(std::string_view path) const {
  if (path == "/") return true;
  for (std::string_view top : kTopDirs) {
    if (path == top) return true;
  }
  // A folder that holds a file: the first path after it in order begins with it and a slash.
  const std::string prefix = sdk::Cat({path, "/"});
  const auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

std::vector<VirtualShell::Entry> VirtualShell::List(std::string_view dir) const {
  std::map<std::string, Entry, std::less<>> entries;
  for (std::string_view top : kTopDirs) {
    if (dir == "/") entries[std::string(top.substr(1))] = {std::string(top.substr(1)), true};
  }
  const std::string prefix = dir == "/" ? "/" : sdk::Cat({dir, "/"});
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    if (!entries.contains(name)) entries[name] = {name, slash != std::string_view::npos};
  }
  std::vector<Entry> out;
  for (auto& [name, e] : entries) out.push_back(std::move(e));
  return out;
}

VirtualShell::Result VirtualShell::Run(std::string_view line) {
  if (const auto canned = in_.commands.find(std::string(line)); canned != in_.commands.end()) return {canned->second};
  const Words words = ShellWords(line);
  if (words.empty()) return {};
  const Words args(words.begin() + 1, words.end());
  if (const Command* command = FindCommand(words[0])) {
    Call call{*this, args};
    std::string output = command->run(call);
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
