#include "device/testing/visits.h"

#include <gtest/gtest.h>

#include "device/decoys.h"
#include "sdk/text.h"
#include "testkit/conversation.h"

namespace decoys::testing {
namespace {

sdk::Output Router(const sdk::Input& in) { return Process("router", in); }
sdk::Output Camera(const sdk::Input& in) { return Process("camera", in); }
sdk::Output Onvif(const sdk::Input& in) { return Process("onvif", in); }
sdk::Output Recorder(const sdk::Input& in) { return Process("dvr", in); }
sdk::Output Storage(const sdk::Input& in) { return Process("nas", in); }
sdk::Output Jenkins(const sdk::Input& in) { return Process("jenkins", in); }
sdk::Output ContainerHost(const sdk::Input& in) { return Process("docker-api", in); }
sdk::Output Search(const sdk::Input& in) { return Process("elasticsearch", in); }
sdk::Output Submission(const sdk::Input& in) { return Process("spark", in); }
sdk::Output Git(const sdk::Input& in) { return Process("gitea", in); }
sdk::Output JobManager(const sdk::Input& in) { return Process("hadoop-yarn", in); }
sdk::Output Shell(const sdk::Input& in) { return Process("ssh", in); }

sdk::Step StepFor(std::string_view module) {
  if (module == "router") return Router;
  if (module == "camera") return Camera;
  if (module == "onvif") return Onvif;
  if (module == "dvr") return Recorder;
  if (module == "nas") return Storage;
  if (module == "docker-api") return ContainerHost;
  if (module == "elasticsearch") return Search;
  if (module == "spark") return Submission;
  if (module == "gitea") return Git;
  if (module == "hadoop-yarn") return JobManager;
  if (module == "jenkins") return Jenkins;
  if (module == "ssh") return Shell;
  ADD_FAILURE() << "no step for module " << module;
  return Router;
}

}  // namespace

Response ParseResponse(std::string_view raw) {
  Response r;
  const size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string_view::npos) return r;
  r.status = std::stoi(std::string(raw.substr(9, 3)));
  std::string_view head = raw.substr(0, end);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") == std::string_view::npos ? head.size() : head.find("\r\n") + 2));
  while (!head.empty()) {
    const size_t next = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, next);
    head.remove_prefix(std::min(head.size(), next + 2));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers[sdk::ToLower(line.substr(0, colon))] = std::string(sdk::TrimSpace(line.substr(colon + 1)));
  }
  r.body = raw.substr(end + 4);
  return r;
}

Attacker::Attacker(std::string module, sdk::StringMap persona) : module_(std::move(module)), persona_(std::move(persona)) {
  profile.simulationVersion = 1;
  profile.localAddress = "192.0.2.10:80";
}

Visit Attacker::Request(std::string_view bytes, size_t chunk) {
  testkit::Conversation c(StepFor(module_), persona_);
  sdk::Input in = profile;
  in.simulation = simulation;
  in.kind = sdk::kCallConnect;
  Visit v;
  v.out = c.Call(in);
  for (size_t pos = 0; pos < bytes.size() && !v.out.close; pos += chunk) {
    in.kind = sdk::kCallData;
    in.data = sdk::Bytes(bytes.substr(pos, chunk));
    v.out = c.Call(in);
  }
  if (!v.out.simulation.empty()) simulation = v.out.simulation;
  v.response = ParseResponse(v.out.data);
  if (v.out.events.size() == 1) v.event = v.out.events[0];
  return v;
}

std::string HTTP(std::string_view method, std::string_view target, std::string_view headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 192.0.2.10\r\n" + std::string(headers);
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + std::string(body);
}

}  // namespace decoys::testing
