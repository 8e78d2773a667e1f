// The web front: reading the request across calls, and handing it to the rules pack or an API.
#include "device/decoys.h"
#include "device/events.h"
#include "device/helpers.h"
#include "device/onvif_service.h"
#include "device/web.h"
#include "sdk/identity.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr size_t kMaxBuffer = 40960;
constexpr std::string_view kPackFile = "http-routes.yaml";

// What the rules pack needs to know of the decoy it answers for.
class RulesDevice : public httpconfig::Device {
 public:
  explicit RulesDevice(const sdk::Input& in) : in_(in) {}
  bool AcceptsBasicCredentials(std::string_view authorization) const override { return AcceptsBasic(in_, authorization); }
  std::string OnvifAnswer(std::string_view body) const override { return decoys::OnvifAnswer(in_, body); }
  std::string PersonaValue(std::string_view key, std::string_view fallback) const override {
    return decoys::PersonaValue(in_, key, fallback);
  }
  std::string DeviceSerial() const override { return sdk::DeviceSerial(in_); }

 private:
  const sdk::Input& in_;
};

sdk::Output ServeRules(const sdk::Input& in, const WebRequest& request) {
  const sdk::Event base = BaseEvent(request.http);
  auto answer = httpconfig::Apply(PackText(in), request.http, {base.detection, base.kind, base.summary, base.evidence, base.severity},
                                  RulesDevice(in));
  if (!answer) return Refusal(answer.error());
  sdk::Output out;
  out.data = std::move(answer->response);
  const httpconfig::Event& e = answer->event;
  out.events.push_back({e.detection, e.kind, e.summary, CutEvidence(e.evidence), e.severity});
  out.close = true;
  return out;
}

// Whether the decoy's API answers the request rather than the rules pack: only for the API's
// own paths, and only while the profile keeps the built-in pack and the attacker's state.
bool APIAnswers(const Decoy& decoy, const sdk::Input& in, const WebRequest& request) {
  const Api& api = decoy.api;
  return api.handle && api.owns_path && api.owns_path(request.target.path) && in.simulationVersion == 1 &&
         IsDefaultPack(PackText(in));
}

sdk::Output WebFront(const Decoy& decoy, const sdk::Input& in, State& st, bool rules_device) {
  if (in.kind == sdk::kCallConnect) return {};
  if (st.buffer.size() + in.data.size() > kMaxBuffer) return LimitReply(413, "Content Too Large");
  st.buffer += in.data;
  const ReadResult r = ReadRequest(st.buffer);
  sdk::Output out;
  switch (r.outcome) {
    case ReadResult::kRefused: return Refusal(r.refusal);
    case ReadResult::kOverLimit: return LimitReply(r.status, r.reason);
    case ReadResult::kIncomplete:
      if (!r.awaiting_body || r.expect.empty()) return out;
      if (r.expect != "100-continue") return LimitReply(417, "Expectation Failed");
      if (st.phase != 1) {
        st.phase = 1;
        out.data = "HTTP/1.1 100 Continue\r\n\r\n";
      }
      return out;
    case ReadResult::kComplete: break;
  }
  st.buffer.clear();
  const WebRequest& request = r.request;
  const bool asterisk = request.http.method == "OPTIONS" && request.http.target == "*";
  if (!asterisk && (!rules_device || APIAnswers(decoy, in, request))) {
    out = ServeApi(decoy, in, request);
  } else {
    out = ServeRules(in, request);
  }
  if (request.http.method == "HEAD") {
    if (const size_t end = out.data.find("\r\n\r\n"); end != std::string::npos) out.data.resize(end + 4);
  }
  return out;
}

}  // namespace

std::string_view PackText(const sdk::Input& in) { return in.files.Get(kPackFile); }

bool IsDefaultPack(std::string_view pack_text) { return pack_text.empty() || sdk::EqualText(pack_text, httpconfig::DefaultPackText()); }

sdk::Output ServeWebDevice(const Decoy& decoy, const sdk::Input& in, State& st) { return WebFront(decoy, in, st, true); }

sdk::Output ServeWebApi(const Decoy& decoy, const sdk::Input& in, State& st) { return WebFront(decoy, in, st, false); }

}  // namespace decoys
