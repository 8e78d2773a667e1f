#include "reolink/camera.h"

#include "reolink/frame.h"
#include "reolink/keys.h"
#include "sdk/encoding.h"
#include "sdk/event.h"
#include "sdk/front.h"
#include "sdk/identity.h"
#include "sdk/json.h"
#include "sdk/system.h"
#include "sdk/text.h"
#include "sdk/xml.h"

namespace reolink {
namespace {

constexpr size_t kMaxBuffer = 65536;
constexpr uint32_t kMaxBody = 32768;
// Replies of one call, so that with a buffered frame in the state the Output stays within the
// worker's limits and the engine's output buffer.
constexpr size_t kMaxReplies = 32768;
constexpr size_t kDigestLength = 31;

struct State {
  sdk::Bytes buffer;
  std::string nonce;
  bool auth = false;
  bool encryptionUnknown = false;
  template <class V>
  void Fields(V& v) {
    v("buffer", buffer);
    v("nonce", nonce);
    v("auth", auth);
    v("encryptionUnknown", encryptionUnknown, sdk::kOmitEmpty);
  }
};

std::string DecoyPassword(const sdk::Input& in) {
  const std::string_view p = in.persona.Get("password");
  return std::string(p.empty() ? kDefaultPassword : p);
}

// The text of the first element of that name anywhere in the document; "" when there is none
// or the document breaks before it ends.
std::string ElementText(std::string_view doc, std::string_view name) {
  sdk::xml::Reader r(doc);
  sdk::xml::Token t;
  int depth = 0;  // inside the element when positive
  std::string text;
  while (r.Next(t)) {
    if (t.kind == sdk::xml::Kind::kStart) {
      if (depth > 0 || t.name.local == name) ++depth;
    } else if (t.kind == sdk::xml::Kind::kEnd) {
      if (depth > 0 && --depth == 0) return text;
    } else if (depth == 1) {
      text += t.text;
    }
  }
  return "";
}

struct Reply {
  uint16_t code = 200;
  std::string body;
  bool legacy = false;
  sdk::Event event;
};

sdk::Event Event(const char* detection, const char* kind, const char* severity, const char* summary, std::string evidence) {
  return sdk::Event{detection, kind, summary, std::move(evidence), severity};
}

Reply SignIn(const sdk::Input& in, State& st, std::string_view payload, const std::string& evidence) {
  if (payload.empty()) {
    return {0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><body><Encryption version=\"1.1\"><type>md5</type><nonce>" + st.nonce +
                   "</nonce></Encryption></body>",
            true, Event("access.interaction", "negotiation", "medium", "Negotiated a Reolink camera sign-in", evidence)};
  }
  const std::string user = ElementText(payload, "userName"), password = ElementText(payload, "password");
  const std::string detail = password.empty() ? evidence : evidence + " auth_response=" + sdk::Quote(password);
  if (user.size() != kDigestLength || password.size() != kDigestLength) {
    st.auth = false;
    st.encryptionUnknown = false;
    return {401, "<?xml version=\"1.0\"?><body><LoginError><errorCode>401</errorCode></LoginError></body>", false,
            Event("", "authentication", "medium", "Attempted to sign in to the Reolink camera", detail)};
  }
  st.auth = true;
  st.encryptionUnknown = password != Digest(DecoyPassword(in) + st.nonce);
  return {200,
          "<?xml version=\"1.0\"?><body><LoginUser version=\"1.1\"><userName>admin</userName><userLevel>admin</userLevel>"
          "</LoginUser>" + sdk::CameraInfoXML(in) + "</body>",
          false, Event("", "authentication", "medium", "Signed in to the simulated Reolink camera", detail)};
}

Reply Dispatch(const sdk::Input& in, State& st, const Header& h, std::string_view payload) {
  const std::string evidence =
      "Baichuan command=" + std::to_string(h.command) + " channel=" + std::to_string(h.Channel());
  const auto plain = [&](uint16_t code, std::string body, const char* summary) {
    return Reply{code, std::move(body), false, Event("", "request", "low", summary, evidence)};
  };
  switch (h.command) {
    case 1: return SignIn(in, st, payload, evidence);
    case 2: return plain(200, "<body><Logout/></body>", "Ended the Reolink camera session");
    case 3:
    case 4:
      return {501, "", false, Event("", "stream-request", "medium", "Requested a live Reolink camera stream", evidence)};
    case 23:
      return {501, "", false, Event("risk.disruption", "request", "high", "Attempted to reboot the simulated camera", evidence)};
    case 31:
      return {static_cast<uint16_t>(st.auth ? 200 : 401), st.auth ? "<body><AlarmEventList/></body>" : "", false,
              Event("", "subscription", "medium", "Subscribed to camera activity events", evidence)};
    case 80:
    case 318:
      return plain(st.auth ? 200 : 401,
                   st.auth ? "<?xml version=\"1.0\"?><body>" + sdk::CameraInfoXML(in) + "</body>" : "",
                   "Requested Reolink camera identity and firmware information");
    case 93: return plain(200, "<body><KeepAlive/></body>", "Kept the camera session open");
    default: return plain(501, "", "Requested an unsupported Reolink camera operation");
  }
}

sdk::Output CloseOnly() {
  sdk::Output out;
  out.close = true;
  return out;
}

}  // namespace

sdk::Output Step(const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st)) return std::move(*answer);
  if (st.buffer.size() + in.data.size() > kMaxBuffer) return CloseOnly();
  st.buffer += in.data;

  sdk::Output out;
  while (st.buffer.size() >= kShortHeader) {
    Header h = ReadHeader(st.buffer);
    if (h.magic != kMagic) {
      sdk::Output bad;
      bad.events.push_back(
          sdk::Classify(false, Event("", "protocol-error", "low", "Sent data that is not a supported Baichuan frame", "")));
      bad.close = true;
      return bad;
    }
    if (h.body_length > kMaxBody) return CloseOnly();
    if (st.buffer.size() < h.size() + h.body_length) break;
    h = ReadHeader(st.buffer);  // now with the payload offset of a 24-byte header
    std::string body = st.buffer.substr(h.size(), h.body_length);
    st.buffer.erase(0, h.size() + h.body_length);
    if (h.size() == kLongHeader) {
      if (h.payload_offset > h.body_length) return CloseOnly();
      body.erase(0, h.payload_offset);
    }
    if (st.nonce.empty()) st.nonce = UpperHex(sdk::RandomBytes(8));
    if (h.command != 1 && st.auth && st.encryptionUnknown) {
      out.events.push_back(sdk::NewEvent(
          "protocol.unsupported", "protocol-error", "Reolink encrypted session could not be decoded",
          "Baichuan command=" + std::to_string(h.command) +
              "; supplied sign-in accepted; password-derived session key unavailable; payload discarded"));
      st.buffer.clear();
      out.close = true;
      break;
    }
    const std::string key = SessionKey(st.nonce, DecoyPassword(in));
    // Only the sign-in reads its payload, and it always travels scrambled.
    const std::string payload = h.command == 1 ? Scramble(body, h.Channel()) : std::string();
    const bool encrypted = h.command != 1 && st.auth;
    Reply r = Dispatch(in, st, h, payload);
    if (!r.body.empty() && !r.body.starts_with("<?xml")) r.body = "<?xml version=\"1.0\"?>" + r.body;
    const std::string sealed = encrypted ? Encrypt(key, r.body) : Scramble(r.body, h.Channel());
    const std::string reply = ReplyFrame(h, r.code, sealed, r.legacy);
    if (out.data.size() + reply.size() > kMaxReplies) {
      out.events.push_back(sdk::RefusalEvent(
          sdk::Cat({"reply limit of ", std::to_string(kMaxReplies), " bytes a call exceeded; later frames unanswered"})));
      out.close = true;
      break;
    }
    out.data += reply;
    out.events.push_back(std::move(r.event));
    if (h.command == 2) {
      out.close = true;
      break;
    }
  }
  out.state = sdk::json::Encode(st);
  for (sdk::Event& e : out.events) e = sdk::Classify(false, std::move(e));
  return out;
}

}  // namespace reolink
