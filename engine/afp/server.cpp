#include "afp/server.h"

#include "afp/dsi.h"
#include "sdk/clock.h"
#include "sdk/encoding.h"
#include "sdk/event.h"
#include "sdk/front.h"
#include "sdk/identity.h"
#include "sdk/json.h"
#include "sdk/system.h"
#include "sdk/text.h"

namespace afp {
namespace {

// AFP result codes.
constexpr int32_t kNoErr = 0;
constexpr int32_t kBadUAM = -5002;
constexpr int32_t kBadVersion = -5003;
constexpr int32_t kCallNotSupported = -5024;
constexpr int32_t kUserNotAuth = -5023;
constexpr int32_t kParamErr = -5019;

// AFP calls.
constexpr uint8_t kFPGetSrvrParms = 15;
constexpr uint8_t kFPGetSrvrInfo = 16;
constexpr uint8_t kFPLogin = 18;

constexpr size_t kMaxStateText = 32768;
constexpr size_t kMaxStoredBuffer = 16400;
constexpr size_t kMaxInput = 16384;
constexpr size_t kMaxBuffered = 32768;
constexpr int64_t kMaxFrames = 128;
constexpr int kMaxFramesPerCall = 16;
constexpr size_t kMaxName = 63;

// The server's flags, with the signature bit set since the block always carries a signature.
constexpr uint16_t kServerFlags = 0x3002;
constexpr uint16_t kFlagServerSignature = 0x10;

constexpr const char* kNoUserAuthent = "No User Authent";
constexpr const char* kCleartext = "Cleartxt Passwrd";

struct State {
  sdk::Bytes Buffer;
  bool Open = false;
  bool Auth = false;
  int64_t Count = 0;
  template <class V>
  void Fields(V& v) {
    v("Buffer", Buffer);
    v("Open", Open);
    v("Auth", Auth);
    v("Count", Count);
  }
};

std::string Pascal(std::string_view s) { return static_cast<char>(s.size()) + std::string(s); }

void Put16(std::string& out, size_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The server's clock: seconds since 2000-01-01 00:00 UTC, big-endian.
std::string ServerTime() {
  constexpr int64_t kEpoch2000 = 946684800;
  const auto t = static_cast<uint32_t>(sdk::NowUnixNanos() / sdk::kNanosPerSecond - kEpoch2000);
  std::string out;
  Put16(out, t >> 16);
  Put16(out, t & 0xFFFF);
  return out;
}

// The persona value cut to 63 bytes at a character boundary, or the fallback.
std::string Name(const sdk::Input& in, std::string_view key, std::string_view fallback) {
  std::string v(in.persona.Get(key));
  if (v.empty()) v = fallback;
  if (v.size() > kMaxName) {
    size_t cut = kMaxName;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    v.resize(cut);
  }
  return v;
}

bool Observing(const sdk::Input& in) {
  const std::string_view mode = in.persona.Get("authentication");
  return mode.empty() || mode == "observe";
}

// A reader of Pascal strings within AFP command data.
struct Cursor {
  std::string_view data;
  size_t pos = 1;  // after the call's opcode
  bool Pascal(std::string& out) {
    if (pos >= data.size() || data.size() - pos - 1 < static_cast<uint8_t>(data[pos])) return false;
    const size_t n = static_cast<uint8_t>(data[pos]);
    out.assign(data.substr(pos + 1, n));
    pos += 1 + n;
    return true;
  }
};

struct Result {
  int32_t error = kNoErr;
  std::string data;
  bool has_event = false;
  sdk::Event event;
};

Result Event(int32_t error, std::string data, sdk::Event e) { return {error, std::move(data), true, std::move(e)}; }

Result Login(const sdk::Input& in, std::string_view data, State& st) {
  const auto login = [](int32_t error, std::string evidence) {
    return Event(error, "", sdk::NewEvent("access.authentication", "authentication", "Attempted to sign in to Apple file sharing",
                                          evidence));
  };
  const std::string omitted = "AFP FPLogin; credential values omitted until a supported method is parsed";
  Cursor c{data};
  std::string version, method;
  if (!c.Pascal(version) || version != "AFP3.3") return login(kBadVersion, omitted);
  if (!c.Pascal(method)) return login(kParamErr, omitted);
  if (method == kNoUserAuthent) {
    st.Auth = Observing(in);
    return login(st.Auth ? kNoErr : kUserNotAuth, "AFP FPLogin; method=No User Authent");
  }
  if (method != kCleartext) return login(kBadUAM, omitted);
  std::string user;
  if (!c.Pascal(user)) return login(kParamErr, omitted);
  if (c.pos % 2 == 1) ++c.pos;
  if (c.pos > data.size() || data.size() - c.pos < 8) return login(kParamErr, omitted);
  std::string password(data.substr(c.pos, 8));
  while (!password.empty() && password.back() == '\0') password.pop_back();
  const bool configured = in.persona.Get("authentication") == "configured" &&
                          sdk::ConstantTimeEqual(user, in.persona.Get("username")) &&
                          sdk::ConstantTimeEqual(password, in.persona.Get("password"));
  st.Auth = Observing(in) || configured;
  return login(st.Auth ? kNoErr : kUserNotAuth,
               "username=" + sdk::Quote(user) + " password=" + sdk::Quote(password) + "; method=Cleartxt Passwrd");
}

Result AFPCall(const sdk::Input& in, std::string_view data, State& st) {
  const uint8_t opcode = static_cast<uint8_t>(data[0]);
  switch (opcode) {
    case kFPGetSrvrInfo: return {kNoErr, ServerInfo(in), false, {}};
    case kFPGetSrvrParms: {
      const sdk::Event e = sdk::NewEvent("access.interaction", "query", "Listed Apple file-sharing volumes",
                                         "AFP GetSrvrParms; one synthetic volume");
      if (!st.Auth) return Event(kUserNotAuth, "", e);
      // The server time, one volume without flags.
      return Event(kNoErr, ServerTime() + '\x01' + '\0' + Pascal(Name(in, "volumeName", "Shared")), e);
    }
    case kFPLogin: return Login(in, data, st);
    default:
      return Event(kCallNotSupported, "",
                   sdk::NewEvent("access.interaction", "query", "Attempted an Apple file-sharing operation",
                                 "AFP opcode=" + std::to_string(opcode) + "; operation unsupported; no file access"));
  }
}

sdk::Output ProtocolError() {
  sdk::Output out;
  out.events.push_back(sdk::NewEvent("protocol.unsupported", "protocol-error", "Unsupported Apple file-sharing request",
                                     "Malformed or oversized DSI frame; payload discarded"));
  out.close = true;
  return out;
}

// Every refusal is the one protocol error, whatever its reason.
constexpr sdk::Front kFront{.refuse = [](std::string_view) { return ProtocolError(); }, .maxState = kMaxStateText};

}  // namespace

std::string ServerInfo(const sdk::Input& in) {
  const std::string name = Name(in, "serverName", "Mac storage");
  std::string identity;
  sdk::HexDecode(sdk::Identity(in, "afp-server"), identity);

  // Fixed part: four offsets, the flags and the server name, padded to an even length; then the
  // four offsets of the AFP 3 additions; then the parts the offsets point at.
  std::string head_tail = Pascal(name);
  if ((10 + head_tail.size()) % 2 == 1) head_tail += '\0';
  const size_t fixed = 10 + head_tail.size() + 8;
  const std::string machine = Pascal("Macintosh");
  const std::string versions = "\x01" + Pascal("AFP3.3");
  const std::string uams = "\x02" + Pascal(kNoUserAuthent) + Pascal(kCleartext);
  const std::string signature = identity.substr(0, 16);
  const std::string addresses(1, '\0'), directories(1, '\0');
  std::string utf8;
  Put16(utf8, name.size());
  utf8 += name;

  const size_t at_machine = fixed, at_versions = at_machine + machine.size(), at_uams = at_versions + versions.size(),
               at_signature = at_uams + uams.size(), at_addresses = at_signature + signature.size(),
               at_directories = at_addresses + 1, at_utf8 = at_directories + 1;
  std::string out;
  Put16(out, at_machine);
  Put16(out, at_versions);
  Put16(out, at_uams);
  Put16(out, 0);  // no volume icon
  Put16(out, kServerFlags | kFlagServerSignature);
  out += head_tail;
  Put16(out, at_signature);
  Put16(out, at_addresses);
  Put16(out, at_directories);
  Put16(out, at_utf8);
  return out + machine + versions + uams + signature + addresses + directories + utf8;
}

sdk::Output Step(const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st, kFront)) return std::move(*answer);
  sdk::Output out;
  if (in.kind == sdk::kCallConnect) return out;
  if (in.kind != sdk::kCallData || st.Buffer.size() > kMaxStoredBuffer || st.Count < 0 || st.Count > kMaxFrames ||
      in.data.size() > kMaxInput || st.Buffer.size() + in.data.size() > kMaxBuffered) {
    return ProtocolError();
  }
  std::string buf = st.Buffer + in.data;
  size_t pos = 0;
  int frames = 0;
  while (buf.size() - pos >= kHeaderSize) {
    const Header h = ReadHeader(std::string_view(buf).substr(pos));
    if (h.flags != 0 || h.length > kMaxFrameData || h.reserved != 0) return ProtocolError();
    if (buf.size() - pos - kHeaderSize < h.length) break;
    if (++st.Count > kMaxFrames || ++frames > kMaxFramesPerCall) return ProtocolError();
    const std::string_view data = std::string_view(buf).substr(pos + kHeaderSize, h.length);
    pos += kHeaderSize + h.length;

    Result r;
    switch (h.command) {
      case dsi::kOpenSession:
        // Option 0, the server request quantum: 4 bytes.
        r = Event(st.Open ? kParamErr : kNoErr, st.Open ? "" : std::string("\x00\x04\x00\x00\x40\x00", 6),
                  sdk::NewEvent("service.probe", "query", "Opened an Apple file-sharing session",
                                "DSI OpenSession; request quantum=16384"));
        st.Open = true;
        break;
      case dsi::kGetStatus:
        r = Event(kNoErr, ServerInfo(in), sdk::NewEvent("service.probe", "query", "Identified the Apple file-sharing service",
                                                        "DSI GetStatus; synthetic server information"));
        break;
      case dsi::kTickle: continue;
      case dsi::kCloseSession:
        out.close = true;
        break;
      case dsi::kWrite:
        r = Event(kCallNotSupported, "",
                  sdk::NewEvent("access.interaction", "write", "Attempted to write to Apple file sharing",
                                "DSI Write; bytes=" + std::to_string(h.length) + "; discarded; no file stored"));
        break;
      case dsi::kCommand:
        if (data.empty()) return ProtocolError();
        if (!st.Open) {
          r = Event(kUserNotAuth, "",
                    sdk::NewEvent("access.interaction", "query", "Attempted an Apple file-sharing operation",
                                  "AFP opcode=" + std::to_string(static_cast<uint8_t>(data[0])) +
                                      "; no session opened; no file access"));
        } else {
          r = AFPCall(in, data, st);
        }
        break;
      default:
        r = Event(kCallNotSupported, "", sdk::NewEvent("service.probe", "query", "Unsupported Apple file-sharing operation",
                                                       "DSI command=" + std::to_string(h.command)));
    }
    if (out.close) break;
    out.data += Reply(h, r.error, r.data);
    if (r.has_event) out.events.push_back(std::move(r.event));
  }
  st.Buffer = buf.substr(pos);
  out.state = sdk::json::Encode(st);
  return out;
}

}  // namespace afp
