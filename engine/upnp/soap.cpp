#include "upnp/soap.h"

#include "sdk/xml.h"

namespace upnp {
namespace {

constexpr const char* kEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr size_t kMaxTokens = 128;
constexpr size_t kMaxValue = 256;

using sdk::xml::Kind;
using sdk::xml::Token;

bool Blank(const Token& t) { return t.text.find_first_not_of(" \t\r\n") == std::string::npos; }

// Reads tokens, skipping white space between elements, within the token budget.
class Tokens {
 public:
  explicit Tokens(std::string_view doc) : r_(doc) {}
  bool Next(Token& t) {
    while (r_.Next(t)) {
      if (++count_ > kMaxTokens) return false;
      if (t.kind != Kind::kText || !Blank(t)) return true;
    }
    return false;
  }
  // Skips the rest of an element whose start was just read.
  bool SkipElement() {
    Token t;
    for (int depth = 1; depth > 0;) {
      if (!r_.Next(t) || ++count_ > kMaxTokens) return false;
      if (t.kind == Kind::kStart) ++depth;
      if (t.kind == Kind::kEnd) --depth;
    }
    return true;
  }
  // True when the document ends cleanly here.
  bool AtEnd() {
    Token t;
    return !Next(t) && r_.Error().empty() && count_ <= kMaxTokens;
  }

 private:
  sdk::xml::Reader r_;
  size_t count_ = 0;
};

bool Is(const Token& t, Kind kind, std::string_view space, std::string_view local) {
  return t.kind == kind && t.name.space == space && t.name.local == local;
}

}  // namespace

bool ReadCall(std::string_view body, std::string_view service, std::string_view action, Arguments& args) {
  args.clear();
  Tokens in(body);
  Token t;
  if (!in.Next(t) || !Is(t, Kind::kStart, kEnvelope, "Envelope") || !in.Next(t)) return false;
  if (Is(t, Kind::kStart, kEnvelope, "Header")) {
    if (!in.SkipElement() || !in.Next(t)) return false;
  }
  if (!Is(t, Kind::kStart, kEnvelope, "Body") || !in.Next(t) || !Is(t, Kind::kStart, service, action)) return false;
  for (;;) {
    if (!in.Next(t)) return false;
    if (t.kind == Kind::kEnd) break;
    if (t.kind != Kind::kStart || (!t.name.space.empty() && t.name.space != service)) return false;
    std::string name = t.name.local, value;
    if (!in.Next(t)) return false;
    if (t.kind == Kind::kText) {
      value = t.text;
      if (!in.Next(t)) return false;
    }
    if (t.kind != Kind::kEnd || value.size() > kMaxValue) return false;
    for (const auto& [seen, unused] : args) {
      if (seen == name) return false;
    }
    args.emplace_back(std::move(name), std::move(value));
  }
  return in.Next(t) && Is(t, Kind::kEnd, kEnvelope, "Body") && in.Next(t) && Is(t, Kind::kEnd, kEnvelope, "Envelope") &&
         in.AtEnd();
}

namespace {

std::string Envelope(std::string_view body) {
  return std::string("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"") + kEnvelope +
         "\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" + std::string(body) +
         "</s:Body></s:Envelope>\r\n";
}

}  // namespace

std::string ActionResponse(std::string_view service, std::string_view action, const Arguments& results) {
  std::string body = "<u:" + std::string(action) + "Response xmlns:u=\"" + sdk::EscapeXML(service) + "\">";
  for (const auto& [name, value] : results) body += "<" + name + ">" + sdk::EscapeXML(value) + "</" + name + ">";
  body += "</u:" + std::string(action) + "Response>";
  return Envelope(body);
}

std::string Fault(int code) {
  return Envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>" + (code == 402 ? "Invalid Args" : "Action failed") +
      "</errorDescription></UPnPError></detail></s:Fault>");
}

}  // namespace upnp
