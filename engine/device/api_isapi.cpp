// The ISAPI interface of the camera and of the video recorder: HTTP Digest (MD5) or Basic
// sign-in against a nonce kept in the attacker's state, device identity and status, a name the
// attacker can change, and the restart, movement and media requests, none of which does
// anything.
#include <algorithm>
#include <map>

#include "device/api_handlers.h"
#include "device/helpers.h"
#include "sdk/clock.h"
#include "sdk/encoding.h"
#include "sdk/identity.h"
#include "sdk/json.h"
#include "sdk/legacyhash.h"
#include "sdk/system.h"
#include "sdk/text.h"
#include "sdk/xml.h"

namespace decoys {
namespace {

constexpr std::string_view kRealm = "IP Camera";
constexpr std::string_view kNamespace = "http://www.hikvision.com/ver20/XMLSchema";
constexpr std::string_view kNameKey = "camera/name";

struct Device {
  std::string_view type;
  std::string_view model;
};

std::string MD5Hex(std::string_view text) { return sdk::HexEncode(sdk::MD5Sum(text)); }

bool IsHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return sdk::HexValue(c) >= 0; });
}

// The parameters of a Digest answer by lower-case name; false when it is not well formed.
bool DigestParams(std::string_view text, std::map<std::string, std::string>& out) {
  size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  for (;;) {
    skip_blanks();
    const size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ',' && text[i] != ' ' && text[i] != '"') ++i;
    const std::string name = sdk::ToLower(text.substr(name_start, i - name_start));
    skip_blanks();
    if (name.empty() || i >= text.size() || text[i] != '=') return false;
    ++i;
    skip_blanks();
    std::string value;
    if (i < text.size() && text[i] == '"') {
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      value = text.substr(i + 1, close - i - 1);
      if (value.find_first_of("\\\r\n") != std::string::npos) return false;
      i = close + 1;
    } else {
      const size_t start = i;
      while (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t') ++i;
      value = text.substr(start, i - start);
    }
    if (!out.emplace(name, std::move(value)).second) return false;
    skip_blanks();
    if (i == text.size()) return true;
    if (text[i] != ',') return false;
    ++i;
  }
}

bool AcceptsDigest(const ApiRequest& request, const ApiState& state, std::string_view text) {
  std::map<std::string, std::string> p;
  if (!DigestParams(text, p)) return false;
  const auto get = [&](const char* key) -> std::string_view {
    const auto it = p.find(key);
    return it == p.end() ? std::string_view() : std::string_view(it->second);
  };
  const std::string_view user = get("username"), nonce = get("nonce"), nc = get("nc"), cnonce = get("cnonce");
  const std::string response = sdk::ToLower(get("response"));
  const std::string_view algorithm = get("algorithm");
  if (user.empty() || get("realm") != kRealm || get("uri") != request.web.http.target || get("qop") != "auth" ||
      response.size() != 32 || !IsHex(response) || cnonce.empty() || !IsHex(nc) ||
      (!algorithm.empty() && !sdk::EqualFoldASCII(algorithm, "MD5"))) {
    return false;
  }
  if (state.token.empty() || !sdk::ConstantTimeEqual(nonce, state.token)) return false;
  if (request.in.persona.Get("authentication") != "configured") return true;
  const std::string ha1 = MD5Hex(sdk::Cat({user, ":", kRealm, ":", request.in.persona.Get("password")}));
  const std::string ha2 = MD5Hex(sdk::Cat({request.Method(), ":", request.web.http.target}));
  const std::string expected = MD5Hex(sdk::Cat({ha1, ":", nonce, ":", nc, ":", cnonce, ":auth:", ha2}));
  const bool user_ok = sdk::ConstantTimeEqual(user, request.in.persona.Get("username"));
  const bool response_ok = sdk::ConstantTimeEqual(response, expected);
  return user_ok && response_ok;
}

bool Authorised(const ApiRequest& request, const ApiState& state) {
  const std::string_view authorization = request.Header("authorization");
  const size_t space = authorization.find(' ');
  if (space != std::string_view::npos && sdk::EqualFoldASCII(authorization.substr(0, space), "Digest")) {
    return AcceptsDigest(request, state, authorization.substr(space + 1));
  }
  return AcceptsBasic(request.in, authorization);
}

// Elements of a reply: each name is followed by its text.
std::string Elements(std::initializer_list<std::string_view> pairs) {
  std::string out;
  for (auto it = pairs.begin(); it != pairs.end() && it + 1 != pairs.end(); it += 2) {
    out += sdk::Cat({"<", it[0], ">", sdk::EscapeXML(it[1]), "</", it[0], ">"});
  }
  return out;
}

ApiReply XML(std::string_view root, std::string_view content) {
  return ApiReply::Text(200,
                        sdk::Cat({"<?xml version=\"1.0\" encoding=\"UTF-8\"?><", root, " version=\"2.0\" xmlns=\"", kNamespace,
                                  "\">", content, "</", root, ">"}),
                        "application/xml");
}

ApiReply Status(const ApiRequest& request) {
  return XML("ResponseStatus",
             Elements({"requestURL", request.Path(), "statusCode", "1", "statusString", "OK", "subStatusCode", "ok"}));
}

std::string DeviceName(const ApiRequest& request, const ApiState& state) {
  if (const sdk::RawJSON* stored = state.Get(std::string(kNameKey))) {
    std::string name;
    if (sdk::json::Decode(*stored, name)) return name;
  }
  return PersonaValue(request.in, "hostname", "Home Camera");
}

// The text of the first element named deviceName in the body; empty when there is none or the
// body is not XML.
std::string SubmittedName(std::string_view body) {
  sdk::xml::Reader reader(body);
  sdk::xml::Token t;
  bool inside = false;
  std::string text;
  while (reader.Next(t)) {
    if (t.kind == sdk::xml::Kind::kStart) {
      if (inside) return {};
      inside = t.name.local == "deviceName";
    } else if (t.kind == sdk::xml::Kind::kText && inside) {
      text += t.text;
    } else if (t.kind == sdk::xml::Kind::kEnd && inside) {
      return text;
    }
  }
  return {};
}

ApiReply DeviceInfo(const ApiRequest& request, ApiState& state, const Device& device) {
  if (request.Method() == "PUT") {
    const std::string name = SubmittedName(request.Body());
    if (!IsObjectName(name)) return ApiReply::Message(400, "Invalid device name");
    std::string value;
    sdk::json::AppendString(value, name);
    if (!state.Put(std::string(kNameKey), value)) return ApiReply::Message(507, "Settings quota exceeded");
    return Status(request).Raise("access.interaction", "Changed the simulated camera name");
  }
  if (request.Method() != "GET" && request.Method() != "HEAD") return ApiReply::Message(405, "Unsupported camera operation");
  const std::string name = DeviceName(request, state), id = sdk::DeviceUUID(request.in), serial = sdk::DeviceSerial(request.in);
  return XML("DeviceInfo", Elements({"deviceName", name, "deviceID", id, "model", device.model, "serialNumber", serial,
                                     "firmwareVersion", "V5.7.1", "deviceType", device.type}))
      .Raise("access.interaction", "Read camera identity and firmware information");
}

bool Reads(const ApiRequest& request) { return request.Method() == "GET" || request.Method() == "HEAD"; }

ApiReply Operation(const ApiRequest& request, ApiState& state, const Device& device) {
  const std::string& path = request.Path();
  if (path == "/ISAPI/System/deviceInfo") return DeviceInfo(request, state, device);
  if (path == "/ISAPI/System/reboot" || path == "/ISAPI/System/factoryReset") {
    if (request.Method() != "PUT" && request.Method() != "POST") return ApiReply::Message(405, "Unsupported camera operation");
    return Status(request).Raise("risk.disruption", "Requested a camera restart or factory reset");
  }
  if (path == "/ISAPI/System/status" || path == "/ISAPI/System/Video/inputs/channels" || path == "/ISAPI/Streaming/channels") {
    if (!Reads(request)) return ApiReply::Message(405, "Unsupported camera operation");
    if (path == "/ISAPI/System/status") {
      const std::string now = sdk::RFC3339(sdk::NowUnixNanos() / sdk::kNanosPerSecond);
      const std::string up = std::to_string(sdk::UptimeNanos(request.in) / sdk::kNanosPerSecond);
      return XML("DeviceStatus", Elements({"currentDeviceTime", now, "deviceUpTime", up}))
          .Raise("access.interaction", "Read camera operating status");
    }
    if (path == "/ISAPI/System/Video/inputs/channels") {
      return XML("VideoInputChannelList",
                 "<VideoInputChannel version=\"2.0\"><id>1</id><inputPort>1</inputPort><name>Camera 1</name></VideoInputChannel>")
          .Raise("access.interaction", "Listed recorder camera inputs");
    }
    return XML("StreamingChannelList",
               "<StreamingChannel version=\"2.0\"><id>101</id><channelName>Camera 1</channelName><enabled>true</enabled><Video>"
               "<videoCodecType>H.264</videoCodecType><videoResolutionWidth>1920</videoResolutionWidth>"
               "<videoResolutionHeight>1080</videoResolutionHeight></Video></StreamingChannel>")
        .Raise("access.interaction", "Listed camera streaming channels");
  }
  if (path.starts_with("/ISAPI/PTZCtrl/channels/")) return Status(request).Raise("access.interaction", "Requested camera movement");
  if (path.ends_with("/picture") || path.ends_with("/ContentMgmt/search")) {
    return ApiReply::Message(501, "Media transfer unavailable").Raise("access.interaction", "Requested camera images or recordings");
  }
  return ApiReply::Message(404, "Unsupported camera endpoint");
}

ApiReply ISAPI(const ApiRequest& request, ApiState& state, const Device& device) {
  if (request.Path() == "/") {
    return ApiReply::Text(200, sdk::Cat({"<!doctype html><title>Camera</title><h1>", sdk::EscapeXML(device.type), "</h1>"}), "text/html")
        .Raise("service.probe", "Opened the camera management interface");
  }
  if (Authorised(request, state)) return Operation(request, state, device);
  state.token = SessionToken();
  ApiReply reply = ApiReply::Message(401, "Authentication required");
  reply.headers["WWW-Authenticate"] = sdk::Cat({"Digest realm=\"", kRealm, "\", nonce=\"", state.token, "\", algorithm=MD5, qop=\"auth\""});
  if (request.Header("authorization").empty()) return reply.Raise("service.probe", "Requested camera information");
  return reply.Raise("access.authentication", "Attempted to sign in to the camera");
}

}  // namespace

bool IsCameraAPIPath(std::string_view path) { return path.starts_with("/ISAPI/"); }

ApiReply CameraAPI(const ApiRequest& request, ApiState& state) { return ISAPI(request, state, {"IPCamera", "DS-2CD2143G2-I"}); }

ApiReply RecorderAPI(const ApiRequest& request, ApiState& state) { return ISAPI(request, state, {"DVR", "DS-7204HQHI-K1"}); }

}  // namespace decoys
