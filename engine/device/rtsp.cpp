// The RTSP decoy: a camera stream endpoint that answers OPTIONS and DESCRIBE, plays nothing,
// and records each request.
#include <string>
#include <vector>

#include "device/events.h"
#include "device/helpers.h"
#include "device/protocols.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr size_t kMaxBuffer = 16384;
constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxLines = 40;
constexpr size_t kMaxBurstEvents = 24;
constexpr size_t kMaxBurstBytes = 55000;

// The stream's description. Its origin and connection lines name the address the client reached,
// as a camera names its own.
std::string Description(const sdk::Input& in) {
  const std::string host = ListenerHost(in);
  const std::string address = sdk::Cat({"IN ", host.find(':') == std::string::npos ? "IP4 " : "IP6 ", host});
  return sdk::Cat({"v=0\r\no=- 0 0 ", address, "\r\ns=Camera\r\nc=", address,
                   "\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"});
}

struct Request {
  std::string method;
  std::string cseq;
  std::string authorization;
  bool has_authorization = false;
};

bool IsDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads one request head (without its blank line); the refusal evidence, or empty.
std::string_view ParseHead(std::string_view head, Request& req) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  if (lines.size() > kMaxLines) return "Invalid RTSP request";
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < lines[0].size();) {
    while (i < lines[0].size() && lines[0][i] == ' ') ++i;
    const size_t start = i;
    while (i < lines[0].size() && lines[0][i] != ' ') ++i;
    if (i > start) fields.push_back(lines[0].substr(start, i - start));
  }
  if (fields.size() != 3 || fields[2] != "RTSP/1.0") return "Invalid RTSP request";
  req.method = fields[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return "Invalid RTSP header";
    const std::string name = sdk::ToLower(sdk::TrimSpace(lines[i].substr(0, colon)));
    const std::string_view value = sdk::TrimSpace(lines[i].substr(colon + 1));
    if (name == "content-length" && value != "0") return "RTSP request bodies are not supported";
    if (name == "cseq") req.cseq = value;
    if (name == "authorization") {
      req.authorization = value;
      req.has_authorization = true;
    }
  }
  return {};
}

sdk::Event RequestEvent(std::string_view head, const Request& req) {
  std::string evidence(head);
  if (req.has_authorization) evidence += sdk::Cat({"\nAuthorization: ", req.authorization});
  if (req.method == "PLAY" || req.method == "SETUP") {
    return MakeEvent(req.has_authorization ? "authentication" : "request", "Requested a live camera stream", evidence, "medium");
  }
  if (req.has_authorization)
    return MakeEvent("authentication", "Attempted to authenticate to the camera stream", evidence, "medium");
  return MakeEvent("request", "Requested camera stream information", evidence, "low");
}

// The answer to a request; close after TEARDOWN.
std::string Answer(const sdk::Input& in, const Request& req, bool& close) {
  int status = 200;
  std::string_view reason = "OK", headers;
  std::string body;
  if (req.method == "OPTIONS") {
    headers = "Public: OPTIONS, DESCRIBE, TEARDOWN\r\n";
  } else if (req.method == "DESCRIBE") {
    headers = "Content-Type: application/sdp\r\n";
    body = Description(in);
  } else if (req.method == "TEARDOWN") {
    close = true;
  } else {
    status = 501;
    reason = "Not Implemented";
  }
  return sdk::Cat({"RTSP/1.0 ", std::to_string(status), " ", reason, "\r\nCSeq: ", IsDecimal(req.cseq) ? req.cseq : "1", "\r\n",
                   headers, "Content-Length: ", std::to_string(body.size()), "\r\n\r\n", body});
}

}  // namespace

sdk::Output ServeRTSP(const Decoy&, const sdk::Input& in, State& st) {
  if (in.kind == sdk::kCallConnect) return {};
  if (st.buffer.size() + in.data.size() > kMaxBuffer) return Refusal("RTSP header buffer exceeds limit");
  st.buffer += in.data;
  sdk::Output out;
  size_t pos = 0;
  for (;;) {
    const std::string_view rest = std::string_view(st.buffer).substr(pos);
    const size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos ? rest.size() > kMaxHead : end + 4 > kMaxHead) return Refusal("RTSP headers exceed limit");
    if (end == std::string_view::npos) break;
    const std::string_view head = rest.substr(0, end);
    Request req;
    if (const std::string_view refusal = ParseHead(head, req); !refusal.empty()) return Refusal(refusal);
    out.events.push_back(RequestEvent(head, req));
    out.data += Answer(in, req, out.close);
    pos += end + 4;
    if (out.events.size() > kMaxBurstEvents || out.data.size() > kMaxBurstBytes)
      return Refusal("RTSP request burst exceeds limit");
    if (out.close) break;
  }
  st.buffer.erase(0, pos);
  return out;
}

}  // namespace decoys
