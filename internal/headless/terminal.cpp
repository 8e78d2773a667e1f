// The terminal of the setup dialogue: line answers, yes/no questions, hidden passwords, and the
// restoring of the terminal's settings when the user interrupts.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "base/strings.h"
#include "headless/headless.h"

namespace headless {
namespace {

constexpr size_t kMaxLine = 4096;  // bytes of an answer, its line end included

// The settings that an interruption restores; one terminal watches at a time.
struct termios g_saved;
volatile sig_atomic_t g_watching = 0;
volatile sig_atomic_t g_end = 0;  // a process to end with this one

void Interrupted(int sig) {
  if (g_watching) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  if (g_end > 0) ::kill(static_cast<pid_t>(g_end), SIGINT);
  ::_exit(sig == SIGINT ? 130 : 143);
}

void Wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

struct Terminal::Watch {
  struct sigaction oldInt {}, oldTerm {};
};

base::Result<std::unique_ptr<Terminal>> Terminal::New() {
  if (!::isatty(STDIN_FILENO)) {
    return base::Fail(
        "setup needs an interactive terminal (over SSH, use ssh -t); passwords are never accepted in command "
        "arguments or piped input");
  }
  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return base::Fail(base::Error::Sys("tcgetattr", errno));
  auto term = std::make_unique<Terminal>(stdin, stdout);
  term->tty_ = true;
  term->watch_ = std::make_unique<Watch>();
  struct sigaction sa {};
  sa.sa_handler = Interrupted;
  sigemptyset(&sa.sa_mask);
  g_watching = 1;
  ::sigaction(SIGINT, &sa, &term->watch_->oldInt);
  ::sigaction(SIGTERM, &sa, &term->watch_->oldTerm);
  static char buffer[kMaxLine];
  std::setvbuf(stdin, buffer, _IOFBF, sizeof buffer);
  return term;
}

void Terminal::EndOnInterrupt(pid_t pid) { g_end = pid > 0 ? pid : 0; }

Terminal::Terminal(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

Terminal::~Terminal() { Close(); }

void Terminal::Close() {
  if (!watch_) return;
  ::sigaction(SIGINT, &watch_->oldInt, nullptr);
  ::sigaction(SIGTERM, &watch_->oldTerm, nullptr);
  g_watching = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  watch_.reset();
}

void Terminal::SayText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

base::Result<std::string> Terminal::ReadLine() {
  std::string line;
  for (;;) {
    const int c = std::fgetc(in_);
    if (c == EOF) {
      Wipe(line);
      return base::Fail(std::ferror(in_) ? base::Error::Sys("read", errno) : base::Error("EOF"));
    }
    line += static_cast<char>(c);
    if (line.size() > kMaxLine) {
      Wipe(line);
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
    const bool control = std::any_of(name->begin(), name->end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (name->size() >= 2 && name->size() <= 80 && !control) {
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
      Wipe(*first);
      Say("Use a password of 12–72 bytes.");
      continue;
    }
    std::fputs("Repeat password (hidden): ", out_);
    std::fflush(out_);
    auto second = Password();
    std::fputs("\n", out_);
    if (!second) {
      Wipe(*first);
      return std::unexpected(second.error());
    }
    const bool same = *first == *second;
    Wipe(*second);
    if (!same) {
      Wipe(*first);
      Say("Passwords did not match.");
      continue;
    }
    login.password = *first;
    Wipe(*first);
    return login;
  }
}

void Terminal::Step(int n, std::string_view title) {
  std::string rule;
  for (int i = 0; i < 48; ++i) rule += "─";
  Say("\n[{}/8] {}\n{}", n, title, rule);
}

}  // namespace headless
