// A test module that runs the engines' build of Parse, so that a test can give the same bytes to
// the native Parse and to this one and compare the answers, and a benchmark can time a request
// through the default pack inside the interpreter.
//
// The caller writes a pack's bytes at input_ptr() and calls parse(length): 1 when Parse accepts
// them, 0 when it refuses them (the message is then message_len() bytes at message_ptr()), -1
// when length is negative or exceeds the buffer.
#include <cstdint>
#include <string>

#include "httpconfig/httpconfig.h"

namespace {

// One byte beyond the largest pack, so that the size rule itself can be tried.
char g_input[httpconfig::kMaxPackBytes + 1];
std::string g_message;

class BenchDevice : public httpconfig::Device {
 public:
  bool AcceptsBasicCredentials(std::string_view) const override { return false; }
  std::string OnvifAnswer(std::string_view) const override { return "<Envelope/>"; }
  std::string PersonaValue(std::string_view, std::string_view fallback) const override { return std::string(fallback); }
  std::string DeviceSerial() const override { return "0000000000000000"; }
};

}  // namespace

extern "C" {

__attribute__((export_name("input_ptr"))) char* InputPtr() { return g_input; }

__attribute__((export_name("parse"))) int32_t ParsePack(int32_t length) {
  if (length < 0 || static_cast<size_t>(length) > sizeof g_input) return -1;
  auto pack = httpconfig::Parse(std::string_view(g_input, static_cast<size_t>(length)));
  g_message = pack ? std::string() : std::move(pack).error();
  return pack ? 1 : 0;
}

__attribute__((export_name("message_ptr"))) const char* MessagePtr() { return g_message.data(); }
__attribute__((export_name("message_len"))) int32_t MessageLength() { return static_cast<int32_t>(g_message.size()); }

// One POST of about size bytes, a form body of harmless fields, through the default pack (parse,
// compile, match); returns the response length.
__attribute__((export_name("apply_default"))) int32_t ApplyDefault(int32_t size) {
  httpconfig::Request request{"POST", "/cgi-bin/luci/admin?page=status", {}, ""};
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"host", "192.0.2.1"},
                     {"user-agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
  while (request.body.size() < static_cast<size_t>(size)) request.body += "field=value+with+words%21&";
  const httpconfig::Event base{"access.interaction", "administration", "Submitted an administrative request",
                               "POST " + request.target, "medium"};
  auto answer = httpconfig::Apply({}, request, base, BenchDevice{});
  return answer ? static_cast<int32_t>(answer->response.size()) : -1;
}

}  // extern "C"
