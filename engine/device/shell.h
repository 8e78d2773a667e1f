// The simulated shell that the remote-shell decoys (SSH, Telnet) and the Android shell run
// commands in: a small BusyBox-like command set over a few files, with the profile's own files
// and canned command outputs on top.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/state.h"
#include "sdk/abi.h"

namespace decoys {

inline constexpr size_t kMaxCommandBytes = 4095;
// The release of the kernel every simulated machine runs, which a host's API reports as well.
inline constexpr std::string_view kKernelRelease = "5.15.150";
// The commands an SSH or Telnet session may run; the last one closes it after its answer.
inline constexpr int64_t kMaxShellCommands = 120;

// The words of a command line, split at runs of blanks and tabs outside quotes, with the quotes
// removed as a shell removes them: '...' keeps its text as it is, "..." and bare words lose the
// backslash before an escaped character. Clients quote every argument they send.
std::vector<std::string> ShellWords(std::string_view line);

// The event of a command: a download ("risk.download"), the execution or preparation of a
// program ("risk.execution"), or any other command ("access.command").
sdk::Event CommandEvent(std::string_view command);

// The shell of one call, built from the call's profile and the session's working directory.
// Its file tree is the device's top folders ("/bin", "/etc", "/tmp"...), the built-in files and
// the profile's files, with every folder that holds a file.
class VirtualShell {
 public:
  VirtualShell(const sdk::Input& in, std::string_view cwd);
  // The same shell on a machine of its own name (a container's), in place of the persona's.
  VirtualShell(const sdk::Input& in, std::string_view cwd, std::string host);

  struct Result {
    std::string output;
    bool exit = false;  // "exit" or "logout": the session ends
  };
  // Runs one trimmed command line.
  Result Run(std::string_view line);

  const sdk::Input& In() const { return in_; }
  const std::string& Cwd() const { return cwd_; }
  void SetCwd(std::string cwd) { cwd_ = std::move(cwd); }
  const std::string& Host() const { return host_; }
  // The content of the file at a clean absolute path: the profile's file of that path, else a
  // built-in one; none for a folder.
  std::optional<std::string> File(std::string_view path) const;
  bool IsDir(std::string_view path) const;

  struct Entry {
    std::string name;
    bool dir = false;
  };
  // What a folder at a clean absolute path holds, in name order.
  std::vector<Entry> List(std::string_view dir) const;

 private:
  const sdk::Input& in_;
  std::string host_;
  std::string cwd_;
  std::map<std::string, std::string, std::less<>> files_;  // by clean absolute path
};

// One command of an SSH or Telnet session (the line as it came): the shell's output as data,
// the command event, the working directory and command count kept in st, and `close` after
// "exit", "logout" or the session's last command. An empty line gives an empty Output; a line
// over 4,095 bytes the refusal.
sdk::Output ShellCommand(const sdk::Input& in, State& st, std::string_view line);

}  // namespace decoys
