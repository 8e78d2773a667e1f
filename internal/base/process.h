// Child processes: started with posix_spawn, every descriptor of ours close-on-exec, optional
// pipes and a new session; a Child that goes out of scope unreaped is killed and reaped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace base {

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = 0;         // exit status or signal number
  bool Success() const { return exited && code == 0; }
  std::string Describe() const;  // "exit status 1", "signal: killed"
};

struct SpawnOptions {
  enum class Stdio { kInherit, kNull, kPipe, kFd, kAppendFile };
  struct Stream {
    Stdio mode = Stdio::kNull;
    int fd = -1;       // kFd: this descriptor becomes the stream
    std::string path;  // kAppendFile: appended to, created 0600 when missing
  };

  std::string path;               // the executable
  std::vector<std::string> args;  // argv, including argv[0]
  std::optional<std::vector<std::string>> env;  // nullopt: inherit ours
  Stream in, out, err;
  bool new_session = false;
  std::string dir;  // working directory; empty keeps ours
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t Pid() const { return pid_; }
  // A descriptor that becomes readable once the child has ended (pidfd_open), so that a poll(2)
  // can wait for it beside other descriptors; -1 where the kernel has none. It stays ours.
  int Pidfd() const { return pidfd_.get(); }
  // Our ends of the pipes asked for (kPipe); empty otherwise.
  Fd& StdinPipe() { return in_; }
  Fd& StdoutPipe() { return out_; }
  Fd& StderrPipe() { return err_; }

  // Waits for the child to end.
  Result<ExitStatus> Wait();
  // Waits at most timeout; nullopt when it is still running.
  Result<std::optional<ExitStatus>> WaitFor(Duration timeout);
  // Sends sig to the child (or its whole process group when it leads a session).
  void Kill(int sig);
  bool Reaped() const { return pid_ <= 0; }

 private:
  friend Result<Child> Spawn(const SpawnOptions&);
  pid_t pid_ = -1;
  bool group_ = false;
  Fd pidfd_, in_, out_, err_;
};

Result<Child> Spawn(const SpawnOptions& opts);

// Waits until no Spawn of this process is under way. A child that is being started holds copies
// of every descriptor until its program runs, so that a listener closed meanwhile keeps its port
// bound: whoever closes listeners to bind their ports again waits for this first.
void WaitForProcessStarts();

struct CommandOutput {
  ExitStatus status;
  std::string out;  // standard output (and standard error when asked for); otherwise it is discarded
};

// Runs a command to completion with its standard output collected, and its standard error with
// it in one stream when with_stderr is set. It is killed when it runs longer than timeout or
// writes more than limit bytes; both are errors.
Result<CommandOutput> RunCommand(const std::vector<std::string>& args, Duration timeout, size_t limit,
                                 std::optional<std::vector<std::string>> env = std::nullopt,
                                 bool with_stderr = false);

// The executable file a bare program name resolves to on the search path (PATH, else the usual
// system directories), as a shell would find it; a name with a "/" is checked as given. ""
// when there is none.
std::string LookPath(const std::string& name);

// The path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace base
