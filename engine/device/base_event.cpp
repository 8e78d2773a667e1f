// The classification of a web request before the rules pack or an API rates it.
#include <algorithm>

#include "device/events.h"
#include "device/shell_patterns.h"
#include "device/web.h"
#include "sdk/text.h"
#include "sdk/url.h"
#include "sdk/xml.h"

namespace decoys {
namespace {

struct Rating {
  std::string_view detection, kind, summary;
};

// The local name of the first element inside the first element named Body; empty when the body
// is not such XML.
std::string SoapAction(std::string_view body) {
  // Without a "<" there is no element at all, and most bodies are forms or JSON.
  if (body.find('<') == std::string_view::npos) return {};
  sdk::xml::Reader reader(body);
  sdk::xml::Token t;
  bool in_body = false;
  while (reader.Next(t)) {
    if (t.kind == sdk::xml::Kind::kStart) {
      if (in_body) return t.name.local;
      in_body = t.name.local == "Body";
    } else if (t.kind == sdk::xml::Kind::kEnd && in_body) {
      return {};
    }
  }
  return {};
}

bool OffersCredentials(const httpconfig::Request& r) {
  if (r.headers.contains("authorization")) return true;
  const std::string body = sdk::ToLower(r.body);
  for (std::string_view marker : {"password=", "\"password\"", ":password>", "<password>"}) {
    if (body.find(marker) != std::string::npos) return true;
  }
  return r.method == "POST" && sdk::ToLower(r.target).find("login") != std::string::npos;
}

bool ClimbsToCredentialFile(const httpconfig::Request& r) {
  const std::string raw = sdk::Cat({r.target, "\n", r.body});
  std::string text;
  if (!sdk::Unescape(raw, true, text)) text = raw;
  text = sdk::ToLower(text);
  return text.find("../") != std::string::npos &&
         (text.find("/etc/passwd") != std::string::npos || text.find("/etc/shadow") != std::string::npos);
}

bool SubmitsShellCommand(const httpconfig::Request& r) {
  std::string text = sdk::Cat({r.target, "&", r.body});
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '?' || c == '\n'; }, '&');
  sdk::Query params;
  sdk::ParseQuery(text, params);
  for (std::string_view key : {"cmd", "command", "exec"}) {
    if (const std::string* value = sdk::QueryValue(params, key)) {
      const std::string command = sdk::ToLower(*value);
      if (IsDownloadCommand(command) || IsExecutionCommand(command)) return true;
    }
  }
  return false;
}

constexpr std::string_view kCameraQueries[] = {"GetStreamUri", "GetProfiles", "GetServices", "GetDeviceInformation",
                                                "GetSystemDateAndTime", "GetCapabilities"};

}  // namespace

sdk::Event BaseEvent(const httpconfig::Request& r) {
  std::string evidence = sdk::Cat({r.method, " ", r.target});
  for (const auto& [name, value] : r.headers) evidence += sdk::Cat({"\n", name, ": ", value});
  evidence += sdk::Cat({"\n\n", r.body});

  const bool reads = r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
  Rating rating = reads ? Rating{"service.probe", "request", "Viewed the simulated device web interface"}
                        : Rating{"access.interaction", "administration", "Submitted an administrative request to the simulated device"};
  const std::string action = SoapAction(r.body);
  if (std::find(std::begin(kCameraQueries), std::end(kCameraQueries), action) != std::end(kCameraQueries)) {
    rating = {"network.discovery", "discovery", "Requested camera information through ONVIF"};
  } else if (action == "SystemReboot") {
    rating = {"risk.disruption", "administration", "Attempted to reboot the simulated camera through ONVIF"};
  }
  if (rating.detection != "risk.disruption" && OffersCredentials(r)) {
    rating = {"access.authentication", "authentication", "Attempted to sign in to the simulated device"};
  }
  if (ClimbsToCredentialFile(r)) {
    rating = {"risk.exploit", "request", "Requested a system credential file through path traversal"};
  }
  for (std::string_view name : {"user-agent", "referer", "cookie"}) {
    const auto it = r.headers.find(std::string(name));
    if (it == r.headers.end() || it->second.find("() {") == std::string::npos || it->second.find("};") == std::string::npos) {
      continue;
    }
    rating = {"risk.exploit", "request", "Sent a Shellshock-style command injection header"};
    evidence += sdk::Cat({"\n", it->first, ": ", it->second});
    break;
  }
  if (SubmitsShellCommand(r)) {
    rating = {"risk.exploit", "request", "Submitted a download or execution command through the web interface"};
  }
  return RuleEvent(rating.detection, rating.kind, rating.summary, evidence);
}

}  // namespace decoys
