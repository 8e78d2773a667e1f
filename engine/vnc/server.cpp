#include "vnc/server.h"

#include <algorithm>

#include "sdk/des.h"
#include "sdk/encoding.h"
#include "sdk/event.h"
#include "sdk/front.h"
#include "sdk/json.h"
#include "sdk/system.h"
#include "sdk/text.h"
#include "vnc/keyboard.h"
#include "vnc/screen.h"
#include "vnc/state.h"

namespace vnc {
namespace {

constexpr size_t kMaxMessagesPerCall = 256;
constexpr size_t kMaxStateInput = 32768;
constexpr size_t kMaxEncodings = 64;
constexpr uint32_t kMaxClipboard = 4096;
constexpr size_t kMaxDesktopName = 128;
constexpr size_t kMaxPassword = 1024;
constexpr size_t kMaxOutputData = 65536;
constexpr size_t kMaxOutputEvents = 32;
constexpr size_t kMaxEventBytes = 16384;
constexpr uint8_t kSecurityNone = 1;
constexpr uint8_t kSecurityVNC = 2;

uint32_t Get16(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

uint32_t Get32(std::string_view b, size_t at) { return Get16(b, at) << 16 | Get16(b, at + 2); }

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

std::string Hex2(uint8_t v) { return sdk::HexEncode(std::string(1, static_cast<char>(v))); }

std::string Bool(bool b) { return b ? "true" : "false"; }

// One data call in progress.
class Call {
 public:
  Call(const sdk::Input& in, State& st, sdk::Output& out) : in_(in), st_(st), out_(out) {}

  // Runs the call; a failure text when the session must end with a protocol error.
  std::string Run();

 private:
  std::string Observe(sdk::Event e);
  // The bytes the next message needs in the current phase, or 0 with a failure set.
  size_t Need(std::string_view buf);
  std::string Handle(std::string_view msg);
  std::string Version(std::string_view msg);
  std::string OfferSecurity();
  std::string SendChallenge();
  std::string CheckResponse(std::string_view msg);
  std::string ServerInit(std::string_view msg);
  std::string Ready(std::string_view msg);
  std::string Key(bool down, uint32_t keysym);
  std::string Update();

  std::string_view Mode() const {
    const std::string_view m = in_.persona.Get("authentication");
    return m.empty() ? "observe" : m;
  }

  const sdk::Input& in_;
  State& st_;
  sdk::Output& out_;
  bool closing_ = false;
  std::string need_error_;
};

std::string Call::Observe(sdk::Event e) {
  if (out_.events.size() >= kMaxOutputEvents - 1 || st_.events >= kMaxEvents) return "Observation limit reached";
  if (sdk::json::Encode(e).size() > kMaxEventBytes) return "Observation byte limit reached";
  out_.events.push_back(std::move(e));
  ++st_.events;
  return "";
}

size_t Call::Need(std::string_view buf) {
  if (st_.phase == "version") return 12;
  if (st_.phase == "security" || st_.phase == "init") return 1;
  if (st_.phase == "response") return 16;
  switch (static_cast<uint8_t>(buf[0])) {
    case 0: return 20;
    case 2:
      if (buf.size() < 4) return 4;
      if (Get16(buf, 2) > kMaxEncodings) {
        need_error_ = "At most 64 encodings are accepted";
        return 0;
      }
      return 4 + 4 * Get16(buf, 2);
    case 3: return 10;
    case 4: return 8;
    case 5: return 6;
    case 6:
      if (buf.size() < 8) return 8;
      if (Get32(buf, 4) > kMaxClipboard) {
        need_error_ = "Clipboard text exceeds 4096 bytes or uses an unsupported extension";
        return 0;
      }
      return 8 + Get32(buf, 4);
    default:
      need_error_ = "Unsupported RFB client message type " + std::to_string(static_cast<uint8_t>(buf[0]));
      return 0;
  }
}

std::string Call::Run() {
  std::string buf = st_.buffer + in_.data;
  if (buf.size() > kMaxBuffer) return "Receive buffer exceeds 16 KiB";
  size_t pos = 0;
  for (size_t taken = 0; taken < kMaxMessagesPerCall && !closing_ && pos < buf.size(); ++taken) {
    const std::string_view rest = std::string_view(buf).substr(pos);
    // A variable-length message tells its full size once its fixed part is buffered.
    const size_t need = Need(rest);
    if (need == 0) return need_error_;
    if (rest.size() < need) break;
    if (st_.messages >= kMaxMessages) return "Session message limit reached";
    ++st_.messages;
    if (std::string err = Handle(rest.substr(0, need)); !err.empty()) return err;
    pos += need;
  }
  st_.buffer = buf.substr(pos);
  if (st_.phase == "ready" && !closing_) {
    if (std::string err = Update(); !err.empty()) return err;
  }
  out_.close = closing_;
  return "";
}

std::string Call::Handle(std::string_view msg) {
  if (st_.phase == "version") return Version(msg);
  if (st_.phase == "security") {
    const uint8_t offered = Mode() == "none" ? kSecurityNone : kSecurityVNC;
    if (static_cast<uint8_t>(msg[0]) != offered) return "Client selected a security type that was not offered";
    if (offered == kSecurityVNC) return SendChallenge();
    if (st_.version == 8) Put32(out_.data, 0);
    st_.phase = "init";
    return "";
  }
  if (st_.phase == "response") return CheckResponse(msg);
  if (st_.phase == "init") return ServerInit(msg);
  return Ready(msg);
}

std::string Call::Version(std::string_view msg) {
  bool ok = msg.substr(0, 8) == "RFB 003." && msg[11] == '\n';
  for (size_t i = 8; i < 11; ++i) ok = ok && msg[i] >= '0' && msg[i] <= '9';
  if (!ok) return "Unsupported RFB version";
  const std::string_view minor = msg.substr(8, 3);
  st_.version = minor == "007" ? 7 : minor == "008" ? 8 : 3;
  if (std::string err = Observe(sdk::NewEvent("service.probe", "probe", "Identified the screen-sharing service",
                                              "Requested RFB " + std::string(msg.substr(4, 7)) + "; negotiated 3." +
                                                  std::to_string(st_.version)));
      !err.empty()) {
    return err;
  }
  return OfferSecurity();
}

std::string Call::OfferSecurity() {
  const uint8_t type = Mode() == "none" ? kSecurityNone : kSecurityVNC;
  if (st_.version == 3) {
    Put32(out_.data, type);
    if (type == kSecurityVNC) return SendChallenge();
    st_.phase = "init";
    return "";
  }
  out_.data += '\x01';
  out_.data += static_cast<char>(type);
  st_.phase = "security";
  return "";
}

std::string Call::SendChallenge() {
  st_.challenge = sdk::RandomBytes(16);
  out_.data += st_.challenge;
  st_.phase = "response";
  return "";
}

std::string Call::CheckResponse(std::string_view msg) {
  if (st_.challenge.size() != 16) return "VNC authentication is unavailable";
  std::string password(in_.persona.Get("password"));
  if (in_.persona.find("password") == in_.persona.end()) password = kDefaultPassword;
  const bool match = sdk::ConstantTimeEqual(msg, ExpectedResponse(st_.challenge, password));
  const bool accepted = Mode() == "observe" || match;
  const std::string evidence = "method=VNC mode=" + std::string(Mode()) + " accepted=" + Bool(accepted) +
                               " configured_match=" + Bool(match) + " challenge=" + sdk::HexEncode(st_.challenge) +
                               " auth_response=" + sdk::Quote(sdk::HexEncode(msg));
  st_.challenge.clear();
  if (std::string err = Observe(sdk::NewEvent("access.authentication", "authentication", "Attempted to sign in to screen sharing", evidence));
      !err.empty()) {
    return err;
  }
  if (accepted) {
    Put32(out_.data, 0);
    st_.phase = "init";
    return "";
  }
  Put32(out_.data, 1);
  if (st_.version == 8) {
    constexpr std::string_view kReason = "Authentication failed";
    Put32(out_.data, static_cast<uint32_t>(kReason.size()));
    out_.data += kReason;
  }
  closing_ = true;
  return "";
}

std::string Call::ServerInit(std::string_view msg) {
  std::string name(in_.persona.Get("desktopName"));
  if (in_.persona.find("desktopName") == in_.persona.end()) name = "Home console";
  if (name.size() > kMaxDesktopName || !sdk::ValidUTF8(name)) return "Desktop name must be at most 128 UTF-8 bytes";
  std::string& o = out_.data;
  Put16(o, kWidth);
  Put16(o, kHeight);
  const PixelFormat& f = st_.format;
  o += static_cast<char>(f.bitsPerPixel);
  o += static_cast<char>(f.depth);
  o += static_cast<char>(f.bigEndian);
  o += static_cast<char>(f.trueColour);
  Put16(o, static_cast<uint32_t>(f.redMax));
  Put16(o, static_cast<uint32_t>(f.greenMax));
  Put16(o, static_cast<uint32_t>(f.blueMax));
  o += static_cast<char>(f.redShift);
  o += static_cast<char>(f.greenShift);
  o += static_cast<char>(f.blueShift);
  o.append(3, '\0');
  Put32(o, static_cast<uint32_t>(name.size()));
  o += name;
  st_.phase = "ready";
  return Observe(sdk::NewEvent("access.interaction", "remote-control", "Opened the simulated screen-sharing session",
                               "RFB 3." + std::to_string(st_.version) + "; shared=" + Bool(msg[0] != 0) +
                                   "; synthetic framebuffer " + std::to_string(kWidth) + "x" + std::to_string(kHeight)));
}

std::string Call::Ready(std::string_view msg) {
  switch (static_cast<uint8_t>(msg[0])) {
    case 0: {
      PixelFormat f;
      f.bitsPerPixel = static_cast<uint8_t>(msg[4]);
      f.depth = static_cast<uint8_t>(msg[5]);
      f.bigEndian = msg[6] != 0;
      f.trueColour = msg[7] != 0;
      f.redMax = Get16(msg, 8);
      f.greenMax = Get16(msg, 10);
      f.blueMax = Get16(msg, 12);
      f.redShift = static_cast<uint8_t>(msg[14]);
      f.greenShift = static_cast<uint8_t>(msg[15]);
      f.blueShift = static_cast<uint8_t>(msg[16]);
      if (!f.Valid()) return "Unsupported or invalid pixel format";
      st_.format = f;
      st_.paletteSent = false;
      st_.dirty = true;
      return "";
    }
    case 2:
      st_.rre = false;
      for (size_t i = 4; i + 4 <= msg.size(); i += 4) st_.rre = st_.rre || Get32(msg, i) == 2;
      return "";
    case 3: {
      const Rect r{Get16(msg, 2), Get16(msg, 4), Get16(msg, 6), Get16(msg, 8)};
      if (!r.InsideScreen()) return "Requested rectangle is outside the synthetic screen";
      if (st_.pending) {
        Rect& p = *st_.pending;
        const int64_t x1 = std::max(p.x + p.w, r.x + r.w), y1 = std::max(p.y + p.h, r.y + r.h);
        p.x = std::min(p.x, r.x);
        p.y = std::min(p.y, r.y);
        p.w = x1 - p.x;
        p.h = y1 - p.y;
      } else {
        st_.pending = r;
      }
      if (msg[1] == 0) st_.force = true;
      return "";
    }
    case 4: return Key(msg[1] != 0, Get32(msg, 4));
    case 5: {
      const uint8_t buttons = static_cast<uint8_t>(msg[1]);
      const uint32_t x = Get16(msg, 2), y = Get16(msg, 4);
      if (x >= kWidth || y >= kHeight) return "Pointer position is outside the synthetic screen";
      const bool pressed = buttons != 0 && buttons != st_.buttons;
      st_.buttons = buttons;
      if (!pressed) return "";
      st_.status = "CONTROL";
      st_.dirty = true;
      return Observe(sdk::NewEvent("access.interaction", "pointer", "Clicked in the simulated screen-sharing session",
                                   "buttons=0x" + Hex2(buttons) + " x=" + std::to_string(x) + " y=" + std::to_string(y)));
    }
    default: {  // 6, ClientCutText: Need() admits no other type
      std::string text;
      for (unsigned char c : msg.substr(8)) sdk::AppendRune(text, c);
      st_.status = "CLIPBOARD";
      st_.dirty = true;
      return Observe(sdk::NewEvent("access.interaction", "clipboard",
                                   "Sent clipboard text to the simulated screen-sharing session", text));
    }
  }
}

std::string Call::Key(bool down, uint32_t keysym) {
  if (!down) return "";
  if (!st_.inputNoted) {
    st_.inputNoted = true;
    if (std::string err = Observe(sdk::NewEvent("access.interaction", "keyboard",
                                                "Used the keyboard in the simulated screen-sharing session",
                                                "Remote keyboard input received"));
        !err.empty()) {
      return err;
    }
  }
  switch (keysym) {
    case 0xFF08: EraseLastCharacter(st_.typed); return "";
    case 0xFF1B: st_.typed.clear(); return "";
    case 0xFF0D:
    case 0xFF8D: {
      if (st_.typed.empty()) return "";
      const std::string line = std::move(st_.typed);
      st_.typed.clear();
      st_.status = "KEYBOARD";
      st_.dirty = true;
      switch (ClassifyLine(line)) {
        case Line::kDownload:
          return Observe(sdk::NewEvent("risk.download", "keyboard", "Submitted a download command through screen sharing", line));
        case Line::kExecution:
          return Observe(sdk::NewEvent("risk.execution", "keyboard", "Submitted an execution command through screen sharing", line));
        case Line::kText:
          return Observe(sdk::NewEvent("access.interaction", "keyboard", "Submitted keyboard text through screen sharing", line));
      }
      return "";
    }
    default: break;
  }
  const std::string text = keysym == 0xFF09 ? std::string("\t") : KeysymText(keysym);
  if (st_.typed.size() + text.size() > kMaxTyped) return "Keyboard text exceeds 1024 bytes";
  st_.typed += text;
  return "";
}

std::string Call::Update() {
  if (!st_.pending || !(st_.force || st_.dirty)) return "";
  if (st_.frames >= kMaxFrames) return "Framebuffer update limit reached";
  ++st_.frames;
  if (!st_.format.trueColour && !st_.paletteSent) {
    out_.data += ColourMapEntries();
    st_.paletteSent = true;
  }
  const Rect r = *st_.pending;
  out_.data += FramebufferUpdate(Draw(st_.status), r, st_.format, st_.rre);
  if (r.FullScreen()) st_.dirty = false;
  st_.pending.reset();
  st_.force = false;
  return "";
}

sdk::Output Fail(sdk::Output out, std::string_view reason) {
  out.data.clear();
  out.frames.clear();
  if (out.events.size() < kMaxOutputEvents) {
    out.events.push_back(sdk::NewEvent("protocol.unsupported", "protocol-error",
                                       "Sent an unsupported or oversized screen-sharing request", reason));
  }
  out.close = true;
  return out;
}

constexpr sdk::Front kFront{.refuse = [](std::string_view reason) { return Fail({}, reason); },
                            .oversizedState = "Invalid session input",
                            .maxState = kMaxStateInput};

}  // namespace

std::string ExpectedResponse(std::string_view challenge, std::string_view password) {
  std::string key(8, '\0');
  for (size_t i = 0; i < 8 && i < password.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(password[i]), r = 0;
    for (int bit = 0; bit < 8; ++bit) r = static_cast<unsigned char>(r | ((b >> bit & 1) << (7 - bit)));
    key[i] = static_cast<char>(r);
  }
  return sdk::DESEncryptECB(key, challenge);
}

sdk::Output Step(const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st, kFront)) return std::move(*answer);
  sdk::Output out;
  if (in.kind == sdk::kCallConnect) {
    out.data = "RFB 003.008\n";
    out.state = sdk::json::Encode(State{});
    return out;
  }
  // Every data call resumes the session the connect call began.
  if (in.kind != sdk::kCallData || in.state.empty() || in.state == "null") return Fail(std::move(out), "Invalid session input");
  if (!st.Valid()) return Fail(std::move(out), "Invalid session state");
  const std::string_view mode = in.persona.Get("authentication");
  if (!mode.empty() && mode != "observe" && mode != "configured" && mode != "none") {
    return Fail(std::move(out), "Unsupported authentication mode");
  }
  if (in.persona.Get("password").size() > kMaxPassword) return Fail(std::move(out), "Decoy password exceeds configuration limit");

  if (std::string err = Call(in, st, out).Run(); !err.empty()) return Fail(std::move(out), err);
  out.state = sdk::json::Encode(st);
  if (out.data.size() > kMaxOutputData || out.state.size() > kMaxStateInput || out.events.size() > kMaxOutputEvents) {
    return Fail(std::move(out), "Response limit reached");
  }
  // The JSON form: data as Base64, the state and events as they are, and the keys around them.
  size_t encoded = (out.data.size() + 2) / 3 * 4 + out.state.size() + 64;
  for (const sdk::Event& e : out.events) encoded += sdk::json::Encode(e).size() + 1;
  if (encoded > sdk::kCallBufferSize) return Fail(std::move(out), "Encoded response limit reached");
  return out;
}

}  // namespace vnc
