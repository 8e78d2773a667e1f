// The session layer: NetBIOS frames, SMB2 compounds with their ordering, session and signature
// checks, the commands that need no tree (negotiate, sign-in, echo, sign-out, tree connect) and
// the dispatch of everything else to the connected tree's service.
#include <algorithm>
#include <optional>

#include "sdk/encoding.h"
#include "sdk/front.h"
#include "sdk/identity.h"
#include "sdk/json.h"
#include "sdk/sha256.h"
#include "sdk/system.h"
#include "sdk/text.h"
#include "smb/ntlm.h"
#include "smb/protocol.h"
#include "smb/smb.h"
#include "smb/spnego.h"

namespace smb {
namespace {

constexpr size_t kMaxBuffered = 40960;
constexpr size_t kMaxFrame = 32768;
constexpr size_t kMaxFramesPerCall = 16;
constexpr size_t kMaxCompound = 8;
constexpr int64_t kMaxMessages = 96;
constexpr size_t kMaxOutputBytes = 65536;
constexpr size_t kMaxOutputEvents = 32;
constexpr size_t kMaxTrees = 8;
constexpr size_t kMaxSecurityBuffer = 4096;
constexpr size_t kMaxIdentity = 128;
constexpr uint32_t kMaxIOSize = 4096;

constexpr uint8_t kFrameMessage = 0x00, kFrameSessionRequest = 0x81, kFramePositiveResponse = 0x82,
                  kFrameKeepAlive = 0x85;

constexpr uint32_t kFlagResponse = 0x1, kFlagRelated = 0x4, kFlagSigned = 0x8, kFlagPriority = 0x70;
constexpr uint16_t kDialect202 = 0x0202, kDialect210 = 0x0210;
constexpr uint16_t kSessionFlagGuest = 0x1;

constexpr std::string_view kInitialFile = "Home file server\r\nPublic share\r\n";

const char* const kUnsupportedOperation = "Unsupported compound or asynchronous operation";
const char* const kBadSession = "invalid SMB session or signature";

bool Failed(uint32_t status) { return status != kSuccess && status != kMoreProcessingRequired; }

std::string Base(const Message& m) {
  return "SMB2 command=" + std::to_string(m.Command()) + " messageId=" + std::to_string(m.Id());
}

std::string Hex16(uint16_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  return out;
}

std::string Signature(std::string_view key, std::string_view message) {
  std::string zeroed(message);
  zeroed.replace(48, 16, 16, '\0');
  return sdk::HMACSHA256(key, zeroed).substr(0, 16);
}

Reply Status(uint32_t status, bool close = false) {
  Reply r;
  r.status = status;
  r.close = close;
  return r;
}

class Session {
 public:
  Session(const sdk::Input& in, State& st, FileMap& files) : call_{in, st, files, events_}, st_(st) {}

  // Takes the buffered frames; the reason of a protocol error, or nullopt.
  std::optional<std::string> Run();

  std::string data;
  bool close = false;
  bool signed_out = false;
  std::vector<sdk::Event> events_;

 private:
  std::optional<std::string> Packet(std::string_view packet);
  Reply Dispatch(const Message& m);
  Reply Negotiate(const Message& m);
  Reply SessionSetup(const Message& m);
  Reply TreeConnect(const Message& m);
  std::string Response(const Message& m, const Reply& r, uint32_t tree) const;

  bool Configured() const { return call_.in.persona.Get("authentication") == "configured"; }
  void Event(const char* detection, const char* summary, std::string evidence) {
    call_.Event(detection, summary, std::move(evidence));
  }

  Call call_;
  State& st_;
};

std::optional<std::string> Session::Run() {
  for (size_t frames = 0; frames < kMaxFramesPerCall && !close; ++frames) {
    const std::string_view buf = st_.Buffer;
    if (buf.size() < 4) break;
    const uint8_t type = U8(buf, 0);
    const size_t len = size_t{U8(buf, 1)} << 16 | size_t{U8(buf, 2)} << 8 | U8(buf, 3);
    if (len > kMaxFrame) return "SMB frame exceeds 32 KiB";
    if (buf.size() < 4 + len) break;
    const std::string frame(buf.substr(4, len));
    st_.Buffer.erase(0, 4 + len);
    if (type == kFrameKeepAlive && len == 0) continue;
    if (type == kFrameSessionRequest && len == 68 && st_.Phase == kPhaseStart) {
      // Called and calling name: a length byte of 32, 32 half-byte letters, a zero terminator.
      for (size_t at : {size_t{0}, size_t{34}}) {
        if (U8(frame, at) != 32 || U8(frame, at + 33) != 0) return "invalid NetBIOS names";
        for (size_t i = 1; i <= 32; ++i) {
          if (frame[at + i] < 'A' || frame[at + i] > 'P') return "invalid NetBIOS name encoding";
        }
      }
      data += NetBIOSFrame(kFramePositiveResponse, "");
      continue;
    }
    if (type != kFrameMessage) return "Unsupported SMB transport frame";
    if (auto err = Packet(frame)) return err;
  }
  return std::nullopt;
}

std::optional<std::string> Session::Packet(std::string_view packet) {
  std::vector<std::string> messages;
  for (size_t pos = 0;;) {
    const std::string_view rest = packet.substr(pos);
    if (messages.size() == kMaxCompound || rest.size() < kHeaderSize || rest.substr(0, 4) != "\xFESMB" ||
        U16(rest, 4) != kHeaderSize) {
      return "invalid or excessive SMB compound headers";
    }
    const uint32_t next = U32(rest, 20);
    if (next == 0) {
      messages.emplace_back(rest);
      break;
    }
    if (next < kHeaderSize || next % 8 != 0 || next >= rest.size()) return "invalid SMB compound offset";
    messages.emplace_back(rest.substr(0, next));
    pos += next;
  }

  uint32_t previous_status = kSuccess;
  uint32_t previous_tree = 0;
  std::string created;
  for (size_t i = 0; i < messages.size(); ++i) {
    Message m{std::move(messages[i])};
    const uint32_t flags = U32(m.bytes, 16);
    const bool related = flags & kFlagRelated;
    const uint16_t command = m.Command();
    if ((flags & ~(kFlagRelated | kFlagSigned | kFlagPriority)) || (i == 0 && related)) return kUnsupportedOperation;
    if (messages.size() > 1 &&
        (command == kNegotiate || command == kSessionSetup || command == kLogoff || command == kEcho)) {
      return kUnsupportedOperation;
    }
    if (st_.Count > 0 && m.Id() <= st_.LastID) return "duplicate or out-of-order SMB message";
    st_.LastID = m.Id();
    ++st_.Count;

    if (st_.Phase == kPhaseSession) {
      if (m.Session() != st_.Session && !(related && m.Session() == ~uint64_t{0})) return kBadSession;
      const bool is_signed = flags & kFlagSigned;
      if (!st_.Key.empty()) {
        if (!is_signed ||
            !sdk::ConstantTimeEqual(Signature(st_.Key, m.bytes), std::string_view(m.bytes).substr(48, 16))) {
          return kBadSession;
        }
      } else if (is_signed) {
        return kBadSession;
      }
    }

    if (related) {
      if (m.Tree() == 0xFFFFFFFF) Set32(m.bytes, 36, previous_tree);
      const size_t at = FileIdOffset(command);
      if (at != 0 && !created.empty() && Has(m.Body(), at, 16) && m.Body().substr(at, 16) == std::string(16, '\xFF')) {
        m.bytes.replace(kHeaderSize + at, 16, created);
      }
    }

    Reply r;
    if (related && Failed(previous_status)) {
      r = Status(kInvalidParameter);
      Event("access.interaction", "Skipped a related file operation after an earlier failure",
            "SMB2 command=" + std::to_string(command));
    } else {
      r = Dispatch(m);
    }
    const uint32_t tree = command == kTreeConnect && r.status == kSuccess ? r.tree : m.Tree();
    data += NetBIOSFrame(kFrameMessage, Response(m, r, tree));
    previous_status = r.status;
    previous_tree = tree;
    if (command == kCreate && r.status == kSuccess) created = r.file_id;
    if (r.close || st_.Count >= kMaxMessages) {
      close = true;
      break;
    }
  }
  return std::nullopt;
}

std::string Session::Response(const Message& m, const Reply& r, uint32_t tree) const {
  std::string out("\xFESMB", 4);
  Put16(out, kHeaderSize);
  Put16(out, 1);  // credit charge
  Put32(out, r.status);
  Put16(out, m.Command());
  Put16(out, 8);  // credits granted
  Put32(out, kFlagResponse);
  Put32(out, 0);  // next command
  Put64(out, m.Id());
  Put32(out, 0);
  Put32(out, tree);
  Put64(out, st_.Session);
  out.append(16, '\0');
  if (Failed(r.status)) {
    // The error response: structure size 9, no context, no data, one byte of buffer.
    Put16(out, 9);
    out.append(7, '\0');
  } else {
    out += r.body;
  }
  if (st_.Key.size() == 16 && (r.status == kSuccess || st_.Phase == kPhaseSession)) {
    Set32(out, 16, kFlagResponse | kFlagSigned);
    out.replace(48, 16, Signature(st_.Key, out));
  }
  return out;
}

Reply Session::Dispatch(const Message& m) {
  const uint16_t command = m.Command();
  if (command == kNegotiate) return Negotiate(m);
  if (command == kSessionSetup) return SessionSetup(m);
  if (st_.Phase != kPhaseSession) {
    Event("access.interaction", "Requested a Windows file-sharing operation", Base(m));
    return Status(kAccessDenied, true);
  }
  switch (command) {
    case kEcho: {
      Event("service.probe", "Checked the SMB connection", Base(m));
      return FixedReply(4);
    }
    case kLogoff: {
      st_.Phase = kPhaseNegotiated;
      st_.Handles.clear();
      st_.Trees.clear();
      call_.files.clear();
      st_.Directories.clear();
      signed_out = true;
      Event("access.interaction", "Signed out of Windows file sharing", Base(m));
      return FixedReply(4);
    }
    case kTreeConnect: return TreeConnect(m);
    default: break;
  }
  const auto tree = st_.Trees.find(std::to_string(m.Tree()));
  if (tree == st_.Trees.end()) {
    Event("access.interaction", "Requested a Windows file-sharing operation", Base(m));
    return Status(kNetworkNameDeleted);
  }
  if (command == kTreeDisconnect) {
    st_.Trees.erase(tree);
    Event("access.interaction", "Closed a network share", Base(m));
    return FixedReply(4);
  }
  const TreeService service = tree->second == "ipc$" ? PipeService : ShareService;
  return service(call_, m);
}

Reply Session::Negotiate(const Message& m) {
  const std::string_view b = m.Body();
  const char* const summary = "Negotiated Windows file sharing";
  if (st_.Phase != kPhaseStart || b.size() < 36 || U16(b, 0) != 36 || U16(b, 2) == 0 || U16(b, 2) > 16 ||
      b.size() < 36 + 2 * size_t{U16(b, 2)}) {
    Event("service.probe", summary, Base(m));
    return Status(kInvalidParameter, true);
  }
  uint16_t dialect = 0;
  for (size_t i = 0; i < U16(b, 2); ++i) {
    const uint16_t d = U16(b, 36 + 2 * i);
    if (d == kDialect202 || d == kDialect210) dialect = std::max(dialect, d);
  }
  if (dialect == 0) {
    Event("service.probe", summary, Base(m));
    return Status(kNotSupported, true);
  }
  st_.Phase = kPhaseNegotiated;
  st_.Dialect = dialect;
  Event("service.probe", summary, Base(m) + " dialect=" + Hex16(dialect) + " signing=optional-for-simulated-guest");

  std::string guid;
  sdk::HexDecode(sdk::Identity(call_.in, "smb-server"), guid);
  const std::string token = spnego::InitToken();
  Reply r;
  std::string& out = r.body;
  Put16(out, 65);
  Put16(out, Configured() ? 3 : 1);  // signing enabled, and required when sign-in is checked
  Put16(out, dialect);
  Put16(out, 0);
  out += guid.substr(0, 16);
  Put32(out, 0);  // capabilities
  Put32(out, kMaxIOSize);
  Put32(out, kMaxIOSize);
  Put32(out, kMaxIOSize);
  Put64(out, ServerTime());
  Put64(out, BootTime(call_.in));  // server start time
  Put16(out, kHeaderSize + 64);
  Put16(out, static_cast<uint16_t>(token.size()));
  Put32(out, 0);
  out += token;
  return r;
}

Reply Session::SessionSetup(const Message& m) {
  const std::string_view b = m.Body();
  const char* const summary = "Attempted to sign in to Windows file sharing";
  const std::string base = Base(m);
  const auto fail = [&](uint32_t status, std::string_view text) {
    Event("access.authentication", summary, text.empty() ? base : base + "\n" + std::string(text));
    return Status(status, true);
  };
  if ((st_.Phase != kPhaseNegotiated && st_.Phase != kPhaseChallenged) ||
      (st_.Phase == kPhaseChallenged && m.Session() != st_.Session) || b.size() < 24 || U16(b, 0) != 25) {
    return fail(kInvalidParameter, "");
  }
  const uint16_t offset = U16(b, 12), length = U16(b, 14);
  if (offset < kHeaderSize + 24 || !Has(m.bytes, offset, length) || length > kMaxSecurityBuffer) {
    return fail(kInvalidParameter, "");
  }
  const std::string_view token = std::string_view(m.bytes).substr(offset, length);
  std::string_view msg;
  const bool bare = ntlm::IsMessage(token);
  spnego::ClientToken client;
  if (bare) {
    msg = token;
  } else if (spnego::ParseClient(token, client) && ntlm::IsMessage(client.mech_token)) {
    msg = client.mech_token;
  } else {
    return fail(kLogonFailure, "");
  }
  if (st_.Phase == kPhaseNegotiated) st_.RawNTLM = bare;

  Reply r;
  std::string reply_token;
  std::string text;
  uint16_t session_flags = 0;
  if (ntlm::MessageType(msg) == ntlm::kNegotiate) {
    constexpr uint32_t kRequired = ntlm::kFlagUnicode | ntlm::kFlagExtendedSessionSecurity;
    if (st_.Phase != kPhaseNegotiated || msg.size() < 32 || (ntlm::NegotiateFlags(msg) & kRequired) != kRequired) {
      return fail(kLogonFailure, "NTLMv2 with Unicode is required");
    }
    st_.Type1 = std::string(msg);
    st_.Challenge = sdk::RandomBytes(8);
    do {
      sdk::FillRandom(&st_.Session, sizeof st_.Session);
    } while (st_.Session == 0);
    st_.Type2 =
        ntlm::ChallengeMessage(st_.Challenge, sdk::IdentityValue(call_.in, "hostname", "FILESERVER"), ServerTime());
    st_.Phase = kPhaseChallenged;
    r.status = kMoreProcessingRequired;
    text = "Issued an NTLMv2 authentication challenge";
    reply_token = st_.RawNTLM ? std::string(st_.Type2) : spnego::ChallengeToken(st_.Type2);
  } else {
    if (ntlm::MessageType(msg) != ntlm::kAuthenticate || st_.Phase != kPhaseChallenged || msg.size() < 64) {
      return fail(kLogonFailure, "Unexpected NTLM authentication");
    }
    ntlm::Authenticate auth;
    if (auto err = ntlm::ParseAuthenticate(msg, auth)) return fail(kLogonFailure, *err);
    text = "username=" + sdk::Quote(auth.user) + " domain=" + sdk::Quote(auth.domain) +
           " auth_response=" + sdk::Quote(sdk::Base64Encode(auth.nt_response));
    // A client without a password (a null session, or a user name alone) sends no response.
    const bool anonymous = auth.nt_response.empty();
    if ((!anonymous && !ntlm::IsNTLMv2(auth.nt_response)) || Runes(auth.user) > kMaxIdentity ||
        Runes(auth.domain) > kMaxIdentity || st_.Challenge.size() != 8 || (anonymous && Configured())) {
      return fail(kLogonFailure, text);
    }
    if (!Configured()) {
      if (anonymous) text += "; no response offered";
      st_.Key.clear();
      st_.Challenge.clear();
      st_.Type1.clear();
      st_.Type2.clear();
      st_.Phase = kPhaseSession;
      text += "; accepted as simulated guest; no signing key derived";
      session_flags = kSessionFlagGuest;
    } else {
      std::optional<std::string> key;
      if (sdk::ToLower(auth.user) == sdk::ToLower(call_.in.persona.Get("username"))) {
        key = ntlm::Verify(auth, call_.in.persona.Get("password"), st_.Challenge, st_.Type1, st_.Type2, msg);
      }
      if (!key) return fail(kLogonFailure, text);
      st_.Key = *key;
      st_.Phase = kPhaseSession;
    }
    if (!st_.RawNTLM) reply_token = spnego::AcceptToken();
  }
  Event("access.authentication", summary, base + "\n" + text);
  Put16(r.body, 9);
  Put16(r.body, session_flags);
  Put16(r.body, kHeaderSize + 8);
  Put16(r.body, static_cast<uint16_t>(reply_token.size()));
  r.body += reply_token;
  return r;
}

Reply Session::TreeConnect(const Message& m) {
  const std::string_view b = m.Body();
  const char* const summary = "Opened a network share";
  std::string evidence = Base(m);
  if (b.size() < 8 || U16(b, 0) != 9 || U16(b, 4) < kHeaderSize + 8 || !Has(m.bytes, U16(b, 4), U16(b, 6))) {
    Event("access.interaction", summary, evidence);
    return Status(kInvalidParameter, true);
  }
  std::string path;
  const bool decoded = FromUTF16(std::string_view(m.bytes).substr(U16(b, 4), U16(b, 6)), path);
  evidence += "\npath=" + sdk::Quote(path);
  Event("access.interaction", summary, evidence);
  // \\server\share
  const size_t slash = path.find('\\', 2);
  if (!decoded || path.size() < 5 || path.compare(0, 2, "\\\\") != 0 || slash == std::string::npos || slash == 2 ||
      slash + 1 == path.size() || path.find('\\', slash + 1) != std::string::npos) {
    return Status(kInvalidParameter);
  }
  const std::string share = sdk::ToLower(path.substr(slash + 1));
  const bool ipc = share == "ipc$";
  if (!ipc && share != sdk::ToLower(sdk::IdentityValue(call_.in, "share", "public"))) return Status(kBadNetworkName);
  if (st_.Trees.size() >= kMaxTrees) return Status(kAccessDenied);
  Reply r;
  r.tree = static_cast<uint32_t>(++st_.Sequence);
  st_.Trees[std::to_string(r.tree)] = share;
  Put16(r.body, 16);
  Put8(r.body, ipc ? 2 : 1);
  Put8(r.body, 0);
  Put32(r.body, 0);  // share flags
  Put32(r.body, 0);  // capabilities
  Put32(r.body, kMaximalAccess);
  return r;
}

sdk::Output ProtocolError(std::string_view reason) {
  sdk::Output out;
  out.events.push_back(
      sdk::NewEvent("protocol.unsupported", "protocol-error", "The device sent an unsupported SMB request", reason));
  out.close = true;
  return out;
}

constexpr sdk::Front kFront{
    .refuse = ProtocolError, .unsupportedABI = "unsupported ABI", .invalidState = "invalid state", .oversizedState = "invalid state"};

}  // namespace

std::string NewFileId(State& st) {
  std::string id;
  Put64(id, ++st.Sequence);
  id += "OTSALLEV";
  return id;
}

std::string HandleKey(std::string_view file_id) { return sdk::HexEncode(file_id); }

Handle* FindHandle(State& st, const Message& m, size_t offset) {
  if (!Has(m.Body(), offset, 16)) return nullptr;
  const auto it = st.Handles.find(HandleKey(m.Body().substr(offset, 16)));
  return it == st.Handles.end() ? nullptr : &it->second;
}

sdk::Output Step(const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st, kFront)) return std::move(*answer);
  if (in.kind == sdk::kCallConnect) return {};
  if (st.Buffer.size() + in.data.size() > kMaxBuffered) return ProtocolError("SMB buffer exceeded");
  st.Buffer += in.data;
  if (!st.Files) st.Files = FileMap{{"readme.txt", sdk::Bytes(kInitialFile)}};

  Session session(in, st, *st.Files);
  if (auto err = session.Run()) return ProtocolError(*err);
  // After a sign-out the share starts over from its initial file on the next call.
  if (session.signed_out && st.Files->empty()) st.Files.reset();
  sdk::Output out;
  out.data = std::move(session.data);
  out.events = std::move(session.events_);
  out.close = session.close;
  out.state = sdk::json::Encode(st);
  if (out.state.size() > kMaxOutputBytes || out.data.size() > kMaxOutputBytes || out.events.size() > kMaxOutputEvents) {
    return ProtocolError("SMB session quota exceeded");
  }
  return out;
}

}  // namespace smb
