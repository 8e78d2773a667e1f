// The Telnet decoy: the device's opening option negotiation, a login and password prompt that
// takes every password, and the simulated shell.
#include <string>

#include "device/events.h"
#include "device/protocols.h"
#include "device/shell.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr unsigned char kIAC = 255;
constexpr unsigned char kSE = 240;
constexpr unsigned char kSB = 250;
constexpr unsigned char kWill = 251;
constexpr unsigned char kDont = 254;

// Where the option parser stands (`iac`).
constexpr int64_t kData = 0;
constexpr int64_t kCommand = 1;  // after IAC
constexpr int64_t kOption = 2;   // after WILL, WONT, DO or DONT

// The sign-in phases (`phase`).
constexpr int64_t kLogin = 0;
constexpr int64_t kPassword = 1;
constexpr int64_t kShell = 2;

constexpr size_t kMaxSubnegotiation = 1024;
constexpr size_t kMaxLoginInput = 1024;
constexpr size_t kMaxBurstEvents = 24;
constexpr size_t kMaxBurstBytes = 55000;

// What the device's telnetd opens with: "do echo" and "do window size", then "I will echo" and
// "I will suppress go-ahead", so that the client stops echoing and sends each key. Scanners
// tell the server by this sequence.
constexpr std::string_view kGreeting =
    "\xff\xfd\x01\xff\xfd\x1f\xff\xfb\x01\xff\xfb\x03\r\nEmbedded Linux\r\nlogin: ";

// Every line break as CR LF.
void AppendCRLF(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
}

class Session {
 public:
  Session(const sdk::Input& in, State& st) : in_(in), st_(st) {}

  // The call's bytes, one at a time, until they run out or the connection is to close.
  sdk::Output Feed() {
    for (const char c : in_.data) {
      if (!Byte(static_cast<unsigned char>(c))) break;
      if (out_.events.size() > kMaxBurstEvents || out_.data.size() > kMaxBurstBytes) {
        return Refusal("Telnet command burst exceeds limit");
      }
    }
    if (!refusal_.empty()) return Refusal(refusal_);
    return std::move(out_);
  }

 private:
  // One byte; false when the session ends or is refused.
  bool Byte(unsigned char b) {
    if (st_.subneg > 0) return Subnegotiation(b);
    if (st_.iac == kCommand) {
      // WILL, WONT, DO and DONT take an option byte; SB opens a sub-negotiation; other commands
      // (an escaped 255 among them) are dropped. Nothing is answered.
      st_.iac = b >= kWill && b <= kDont ? kOption : kData;
      if (b == kSB) st_.subneg = 1;
      return true;
    }
    if (st_.iac == kOption) {
      st_.iac = kData;
      return true;
    }
    if (b == kIAC) {
      st_.iac = kCommand;
      return true;
    }
    if (st_.afterCR) {
      st_.afterCR = false;
      if (b == '\n' || b == '\0') return true;
    }
    if (b == '\r' || b == '\n') {
      st_.afterCR = b == '\r';
      return Line();
    }
    const bool echo = st_.phase != kPassword;
    if (b == 8 || b == 127) {
      if (!st_.pending.empty()) {
        st_.pending.pop_back();
        if (echo) out_.data += "\b \b";
      }
      return true;
    }
    if (b < 32) return true;
    const size_t limit = st_.phase == kShell ? kMaxCommandBytes : kMaxLoginInput;
    if (st_.pending.size() >= limit) {
      refusal_ = sdk::Cat({"Telnet input exceeds ", std::to_string(limit), " bytes"});
      return false;
    }
    st_.pending += static_cast<char>(b);
    if (echo) out_.data += static_cast<char>(b);
    return true;
  }

  // A byte inside a sub-negotiation, which runs to IAC SE.
  bool Subnegotiation(unsigned char b) {
    if (st_.iac == kCommand) {
      st_.iac = kData;
      if (b == kSE) {
        st_.subneg = 0;
        return true;
      }
    } else if (b == kIAC) {
      st_.iac = kCommand;
      return true;
    }
    if (static_cast<size_t>(++st_.subneg - 1) > kMaxSubnegotiation) {
      refusal_ = "Telnet subnegotiation exceeds limit";
      return false;
    }
    return true;
  }

  // A finished line, by phase.
  bool Line() {
    std::string line = std::move(st_.pending);
    st_.pending.clear();
    if (st_.phase == kLogin) {
      st_.username = std::move(line);
      out_.data += "\r\nPassword: ";
      st_.phase = kPassword;
      return true;
    }
    if (st_.phase == kPassword) {
      out_.events.push_back(MakeEvent("authentication", "Attempted to sign in to a legacy device",
                                      sdk::Cat({"username=", sdk::Quote(st_.username), " password=", sdk::Quote(line)}),
                                      "medium"));
      st_.username.clear();
      out_.data += "\r\nBusyBox v1.30.1 built-in shell (ash)\r\n# ";
      st_.phase = kShell;
      return true;
    }
    sdk::Output command = ShellCommand(in_, st_, line);
    out_.data += "\r\n";
    AppendCRLF(out_.data, command.data);
    for (sdk::Event& e : command.events) out_.events.push_back(std::move(e));
    if (command.close) {
      out_.close = true;
      return false;
    }
    out_.data += "# ";
    return true;
  }

  const sdk::Input& in_;
  State& st_;
  sdk::Output out_;
  std::string refusal_;
};

}  // namespace

sdk::Output ServeTelnet(const Decoy&, const sdk::Input& in, State& st) {
  if (in.kind == sdk::kCallConnect) {
    sdk::Output out;
    out.data = std::string(kGreeting);
    return out;
  }
  return Session(in, st).Feed();
}

}  // namespace decoys
