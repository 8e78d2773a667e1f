// A test module that follows the engine call boundary (input_ptr, handle) and runs the engines'
// build of the rules pack, so that a test can give the same bytes to the native Parse and to this
// one through the runtime, and a benchmark can time a request through the default pack inside
// the interpreter.
//
// The input's first byte picks the operation:
//   'P' + pack bytes    parse the pack: the output is "ok", or "refused:" and the message;
//   'A' + decimal size  one POST of about size bytes, a form body of harmless fields, through the
//                       default pack (parse, compile, match): the output is the response length.
#include <cstdint>
#include <string>

#include "httpconfig/httpconfig.h"

namespace {

// One byte beyond the largest pack, so that the size rule itself can be tried, and the mode byte.
char g_input[httpconfig::kMaxPackBytes + 2];
std::string g_output;

class ProbeDevice : public httpconfig::Device {
 public:
  bool AcceptsBasicCredentials(std::string_view) const override { return false; }
  std::string OnvifAnswer(std::string_view) const override { return "<Envelope/>"; }
  std::string PersonaValue(std::string_view, std::string_view fallback) const override { return std::string(fallback); }
  std::string DeviceSerial() const override { return "0000000000000000"; }
};

std::string ApplyDefault(std::string_view size_text) {
  size_t size = 0;
  for (char c : size_text) {
    if (c < '0' || c > '9') return "-1";
    size = size * 10 + static_cast<size_t>(c - '0');
  }
  httpconfig::Request request{"POST", "/cgi-bin/luci/admin?page=status", {}, ""};
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"host", "192.0.2.1"},
                     {"user-agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
  while (request.body.size() < size) request.body += "field=value+with+words%21&";
  const httpconfig::Event base{"access.interaction", "administration", "Submitted an administrative request",
                               "POST " + request.target, "medium"};
  auto answer = httpconfig::Apply({}, request, base, ProbeDevice{});
  return answer ? std::to_string(answer->response.size()) : "-1";
}

}  // namespace

extern "C" {

__attribute__((export_name("input_ptr"))) char* InputPtr() { return g_input; }

__attribute__((export_name("handle"))) int64_t Handle(int32_t length) {
  if (length < 1 || static_cast<size_t>(length) > sizeof g_input) return 0;
  const std::string_view body(g_input + 1, static_cast<size_t>(length) - 1);
  if (g_input[0] == 'P') {
    auto pack = httpconfig::Parse(body);
    g_output = pack ? std::string("ok") : "refused:" + std::move(pack).error();
  } else if (g_input[0] == 'A') {
    g_output = ApplyDefault(body);
  } else {
    return 0;
  }
  return static_cast<int64_t>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(g_output.data())) << 32 |
                              g_output.size());
}

}  // extern "C"
