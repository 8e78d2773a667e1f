// The terminal of the setup dialogue: line answers, yes/no questions, hidden passwords, and the
// restoring of the terminal's settings when the user interrupts.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/random.h"
#include "base/strings.h"
#include "headless/headless.h"

namespace headless {
namespace {

constexpr size_t kMaxLine = 4096;  // bytes of an answer, its line end included

// The settings that an interruption restores; one terminal is open at a time.
struct termios g_saved;
std::atomic<bool> g_open{false};

// A stream's buffer keeps what was read through it; the bytes already taken are overwritten so
// that a typed password does not stay there. The read pointers are glibc's FILE members.
void WipeTaken(std::FILE* in) {
  if (in->_IO_read_base != nullptr && in->_IO_read_ptr > in->_IO_read_base) {
    base::Wipe(in->_IO_read_base, static_cast<size_t>(in->_IO_read_ptr - in->_IO_read_base));
  }
}

}  // namespace

struct InterruptWatch::Shared {
  std::mutex mu;
  std::function<void()> ending;
};

InterruptWatch::InterruptWatch() : shared_(std::make_shared<Shared>()) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, &before_);
  task_ = std::jthread([shared = shared_, signals](std::stop_token stop) {
    const timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      const int sig = ::sigtimedwait(&signals, nullptr, &tick);
      if (sig != SIGINT && sig != SIGTERM) continue;
      if (g_open.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
      {
        std::lock_guard lock(shared->mu);
        if (shared->ending) shared->ending();
      }
      ::_exit(sig == SIGINT ? 130 : 143);
    }
  });
}

InterruptWatch::~InterruptWatch() {
  task_.request_stop();
  task_.join();
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void InterruptWatch::Ending(std::function<void()> fn) {
  std::lock_guard lock(shared_->mu);
  shared_->ending = std::move(fn);
}

base::Result<std::unique_ptr<Terminal>> Terminal::New() {
  if (!::isatty(STDIN_FILENO)) {
    return base::Fail(
        "setup needs an interactive terminal (over SSH, use ssh -t); passwords are never accepted in command "
        "arguments or piped input");
  }
  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return base::Fail(base::Error::Sys("tcgetattr", errno));
  auto term = std::make_unique<Terminal>(stdin, stdout);
  term->tty_ = true;
  g_open.store(true);
  static char buffer[kMaxLine];
  std::setvbuf(stdin, buffer, _IOFBF, sizeof buffer);
  return term;
}

Terminal::Terminal(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

Terminal::~Terminal() { Close(); }

void Terminal::Close() {
  if (!tty_) return;
  g_open.store(false);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  tty_ = false;
}

void Terminal::SayText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

base::Result<std::string> Terminal::ReadLine() {
  std::string line;
  // Room for the longest line at once: growing would leave copies of a password in freed memory.
  line.reserve(kMaxLine + 1);
  for (;;) {
    const int c = std::fgetc(in_);
    if (c == EOF) {
      base::Wipe(line);
      return base::Fail(std::ferror(in_) ? base::Error::Sys("read", errno) : base::Error("EOF"));
    }
    line += static_cast<char>(c);
    if (line.size() > kMaxLine) {
      base::Wipe(line);
      return base::Fail("input is too long");
    }
    if (c == '\n') return line;
  }
}

base::Result<std::string> Terminal::Ask(std::string_view prompt, std::string_view fallback) {
  if (fallback.empty()) {
    std::fprintf(out_, "%.*s: ", static_cast<int>(prompt.size()), prompt.data());
  } else {
    std::fprintf(out_, "%.*s [%.*s]: ", static_cast<int>(prompt.size()), prompt.data(),
                 static_cast<int>(fallback.size()), fallback.data());
  }
  std::fflush(out_);
  auto line = ReadLine();
  if (!line) {
    if (line.error().Message() == "input is too long") return std::unexpected(line.error());
    return base::Fail("setup cancelled: " + line.error().Message());
  }
  std::string answer(base::TrimSpace(*line));
  return answer.empty() ? std::string(fallback) : answer;
}

base::Result<bool> Terminal::Yes(std::string_view question, bool fallback) {
  const std::string prompt = std::string(question) + " (y/n)";
  for (;;) {
    auto answer = Ask(prompt, fallback ? "y" : "n");
    if (!answer) return std::unexpected(answer.error());
    const std::string a = base::ToLower(*answer);
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
    Say("Enter y or n.");
  }
}

base::Result<std::string> Terminal::Password() {
  struct termios before {};
  const bool hide = tty_ && ::tcgetattr(STDIN_FILENO, &before) == 0;
  if (hide) {
    struct termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  auto line = ReadLine();
  if (hide) ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
  WipeTaken(in_);
  if (!line) return std::unexpected(line.error());
  std::string& s = *line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return line;
}

base::Result<Terminal::Login> Terminal::Credentials(std::string_view default_name) {
  Login login;
  for (;;) {
    auto name = Ask("Remote login name", default_name);
    if (!name) return std::unexpected(name.error());
    // The stored name, offered as the default, stays as an earlier release took it.
    if (name->size() >= 2 && name->size() <= 80 && (!base::HasControl(*name) || *name == default_name)) {
      login.name = *name;
      break;
    }
    Say("Use a login name of 2–80 characters.");
  }
  for (;;) {
    std::fputs("Password (12–72 bytes; hidden): ", out_);
    std::fflush(out_);
    auto first = Password();
    std::fputs("\n", out_);
    if (!first) return std::unexpected(first.error());
    if (first->size() < 12 || first->size() > 72) {
      base::Wipe(*first);
      Say("Use a password of 12–72 bytes.");
      continue;
    }
    // The service refuses them: a NUL would cut the password short.
    if (base::HasControl(*first)) {
      base::Wipe(*first);
      Say("Use a password without control characters.");
      continue;
    }
    std::fputs("Repeat password (hidden): ", out_);
    std::fflush(out_);
    auto second = Password();
    std::fputs("\n", out_);
    if (!second) {
      base::Wipe(*first);
      return std::unexpected(second.error());
    }
    const bool same = *first == *second;
    base::Wipe(*second);
    if (!same) {
      base::Wipe(*first);
      Say("Passwords did not match.");
      continue;
    }
    // Moved, not copied: the line's buffer goes along whole.
    login.password = std::move(*first);
    return login;
  }
}

void Terminal::Step(int n, std::string_view title) {
  std::string rule;
  for (int i = 0; i < 48; ++i) rule += "─";
  Say("\n[{}/8] {}\n{}", n, title, rule);
}

}  // namespace headless
