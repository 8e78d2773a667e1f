#include "upnp/gateway.h"

#include <span>

#include "sdk/encoding.h"
#include "sdk/event.h"
#include "sdk/front.h"
#include "sdk/http.h"
#include "sdk/identity.h"
#include "sdk/json.h"
#include "sdk/text.h"
#include "upnp/actions.h"
#include "upnp/http.h"
#include "upnp/soap.h"
#include "upnp/text.h"

namespace upnp {
namespace {

constexpr const char* kServer = "Linux/5.10 UPnP/1.1 Gateway/1.0";
constexpr const char* kDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr size_t kMaxSearch = 2048;
constexpr size_t kMaxReply = 1200;
constexpr size_t kMaxBuffer = 16384;
constexpr size_t kMaxOutput = 32768;
constexpr int64_t kMaxRequests = 16;

struct State {
  sdk::Bytes Buffer;
  upnp::Mappings Mappings;
  int64_t Count = 0;
  template <class V>
  void Fields(V& v) {
    v("Buffer", Buffer);
    v("Mappings", Mappings);
    v("Count", Count);
  }
};

std::string UDN(const sdk::Input& in) { return "uuid:" + sdk::DeviceUUID(in); }

// A service of the control server: its type, its id in the device description, and its paths.
struct Service {
  const char* type;
  const char* id;
  const char* scpd;
  const char* control;
  const char* events;
};

constexpr Service kCommonInterface = {kCommonInterfaceService, "urn:upnp-org:serviceId:WANCommonIFC1", "/wancommon.xml",
                                      "/control/WANCommonIFC1", "/events/WANCommonIFC1"};
constexpr Service kIPConnection = {kIPConnectionService, "urn:upnp-org:serviceId:WANIPConn1", "/wanip.xml",
                                   "/control/WANIPConn1", "/events/WANIPConn1"};

std::string ServiceList(const Service& s) {
  return std::string("<serviceList><service><serviceType>") + s.type + "</serviceType><serviceId>" + s.id +
         "</serviceId><SCPDURL>" + s.scpd + "</SCPDURL><controlURL>" + s.control + "</controlURL><eventSubURL>" +
         s.events + "</eventSubURL></service></serviceList>";
}

// A device element of the description; inner is its service list and embedded devices.
std::string Device(std::string_view type, std::string_view name, std::string_view udn, std::string_view inner) {
  return "<device><deviceType>" + std::string(type) + "</deviceType><friendlyName>" +
         std::string(name) + "</friendlyName><manufacturer>Home Networks</manufacturer><modelName>Internet Gateway"
         "</modelName><UDN>" + std::string(udn) + "</UDN>" + std::string(inner) + "</device>";
}

// The gateway as gateway clients look for it: the WAN device, which reports the internet link
// through its common interface, holds the WAN connection device with the port-mapping service.
// Each embedded device has a UUID of its own, derived as the gateway's is.
std::string DeviceDescription(const sdk::Input& in) {
  const std::string connection =
      Device("urn:schemas-upnp-org:device:WANConnectionDevice:1", "WAN Connection Device",
             "uuid:" + sdk::UUIDFromHex(sdk::Identity(in, "uuid/wan-connection-device")), ServiceList(kIPConnection));
  const std::string wan =
      Device("urn:schemas-upnp-org:device:WANDevice:1", "WAN Device",
             "uuid:" + sdk::UUIDFromHex(sdk::Identity(in, "uuid/wan-device")),
             ServiceList(kCommonInterface) + "<deviceList>" + connection + "</deviceList>");
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion>" +
         Device(kDeviceType, "Home Gateway", UDN(in), "<deviceList>" + wan + "</deviceList>") + "</root>\r\n";
}

// A service description: actions with their out arguments and the state variables, none of
// them evented.
struct Argument {
  const char* name;
  const char* variable;  // the related state variable
};
struct ActionSpec {
  const char* name;
  std::span<const Argument> out;
};
struct Variable {
  const char* name;
  const char* type;
};

std::string ServiceDescription(std::span<const ActionSpec> actions, std::span<const Variable> variables) {
  std::string doc =
      "<?xml version=\"1.0\"?>\r\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
      "<minor>0</minor></specVersion><actionList>";
  for (const ActionSpec& a : actions) {
    doc += std::string("<action><name>") + a.name + "</name><argumentList>";
    for (const Argument& argument : a.out) {
      doc += std::string("<argument><name>") + argument.name +
             "</name><direction>out</direction><relatedStateVariable>" + argument.variable +
             "</relatedStateVariable></argument>";
    }
    doc += "</argumentList></action>";
  }
  doc += "</actionList><serviceStateTable>";
  for (const Variable& v : variables) {
    doc += std::string("<stateVariable sendEvents=\"no\"><name>") + v.name + "</name><dataType>" + v.type +
           "</dataType></stateVariable>";
  }
  return doc + "</serviceStateTable></scpd>\r\n";
}

constexpr Argument kLinkProperties[] = {{"NewWANAccessType", "WANAccessType"},
                                        {"NewLayer1UpstreamMaxBitRate", "Layer1UpstreamMaxBitRate"},
                                        {"NewLayer1DownstreamMaxBitRate", "Layer1DownstreamMaxBitRate"},
                                        {"NewPhysicalLinkStatus", "PhysicalLinkStatus"}};
constexpr Argument kBytesSent[] = {{"NewTotalBytesSent", "TotalBytesSent"}};
constexpr Argument kBytesReceived[] = {{"NewTotalBytesReceived", "TotalBytesReceived"}};
constexpr Argument kPacketsSent[] = {{"NewTotalPacketsSent", "TotalPacketsSent"}};
constexpr Argument kPacketsReceived[] = {{"NewTotalPacketsReceived", "TotalPacketsReceived"}};
constexpr Argument kEnabled[] = {{"NewEnabledForInternet", "EnabledForInternet"}};
// The common interface's reads of the link, named after the standard service's own.
constexpr ActionSpec kCommonInterfaceActions[] = {
    {"GetCommonLinkProperties", kLinkProperties},  {"GetTotalBytesSent", kBytesSent},
    {"GetTotalBytesReceived", kBytesReceived},     {"GetTotalPacketsSent", kPacketsSent},
    {"GetTotalPacketsReceived", kPacketsReceived}, {"GetEnabledForInternet", kEnabled},
};
constexpr Variable kCommonInterfaceVariables[] = {
    {"WANAccessType", "string"},
    {"Layer1UpstreamMaxBitRate", "ui4"},
    {"Layer1DownstreamMaxBitRate", "ui4"},
    {"PhysicalLinkStatus", "string"},
    {"TotalBytesSent", "ui4"},
    {"TotalBytesReceived", "ui4"},
    {"TotalPacketsSent", "ui4"},
    {"TotalPacketsReceived", "ui4"},
    {"EnabledForInternet", "boolean"},
};

constexpr Argument kExternalAddress[] = {{"NewExternalIPAddress", "ExternalIPAddress"}};
constexpr ActionSpec kIPConnectionActions[] = {{"GetExternalIPAddress", kExternalAddress}};
constexpr Variable kIPConnectionVariables[] = {{"ExternalIPAddress", "string"}};

// --- SSDP -----------------------------------------------------------------------------------

// The host part of the local address when it is a usable IPv4 address (IPv4-mapped included).
std::string LocalIPv4(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (sdk::ToLower(host).starts_with("::ffff:")) host.remove_prefix(7);
  if (host.find(':') != std::string_view::npos || !IsIPAddress(host) || host == "0.0.0.0") return "";
  return std::string(host);
}

sdk::Output Search(const sdk::Input& in) {
  sdk::Output out;
  const std::string_view d = in.data;
  constexpr std::string_view kStart = "M-SEARCH * HTTP/1.1\r\n";
  if (d.size() > kMaxSearch || !d.starts_with(kStart)) return out;
  std::string man, mx, st;
  bool have_man = false, have_mx = false, have_st = false;
  for (size_t pos = kStart.size(); pos < d.size();) {
    size_t nl = d.find("\r\n", pos);
    if (nl == std::string_view::npos) nl = d.size();
    const std::string_view line = d.substr(pos, nl - pos);
    pos = nl + 2;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return out;
    const std::string name = sdk::ToLower(Trim(line.substr(0, colon)));
    const std::string value(Trim(line.substr(colon + 1)));
    if (name == "man" && !have_man) man = value, have_man = true;
    if (name == "mx" && !have_mx) mx = value, have_mx = true;
    if (name == "st" && !have_st) st = value, have_st = true;
  }
  if (man != "\"ssdp:discover\"" || Port(mx, 1, 5) < 0) return out;
  const std::string udn = UDN(in);
  if (st != "ssdp:all" && st != "upnp:rootdevice" && st != kDeviceType && st != kIPConnectionService && st != udn) {
    return out;
  }
  const std::string reply_st = st == "ssdp:all" ? "upnp:rootdevice" : st;
  out.events.push_back(sdk::NewEvent("service.probe", "upnp", "Discovered the UPnP gateway decoy", "SSDP search target=" + st));

  int64_t tcp_port = 0;
  for (const sdk::Endpoint& e : in.endpoints) {
    if (e.transport == "tcp" && e.port > 0 && e.port <= 65535) {
      tcp_port = e.port;
      break;
    }
  }
  const std::string host = LocalIPv4(in.localAddress);
  if (host.empty() || tcp_port == 0) return out;
  std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nLOCATION: http://" + host + ":" +
                      std::to_string(tcp_port) + "/rootDesc.xml\r\nSERVER: " + kServer + "\r\nST: " + reply_st +
                      "\r\nUSN: " + udn + "::" + reply_st + "\r\n\r\n";
  if (reply.size() <= kMaxReply && reply.size() <= 4 * d.size()) out.data = std::move(reply);
  return out;
}

// --- HTTP -----------------------------------------------------------------------------------

std::string Response(int status, std::string_view body, bool close) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 500 ? "Internal Server Error" : "Not Implemented";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: " + (close ? "close" : "keep-alive") + "\r\nServer: " + kServer +
         "\r\n\r\n" + std::string(body);
}

bool WantsClose(const Request& r) {
  const std::string c = sdk::ToLower(r.Header("connection"));
  if (c.find("close") != std::string::npos) return true;
  return r.version == "HTTP/1.0" && c.find("keep-alive") == std::string::npos;
}

struct Answer {
  int status = 200;
  std::string body;
  sdk::Event event;
};

std::string RenderArguments(const Arguments& args) {
  std::string out;
  for (const auto& [name, value] : args) {
    if (!out.empty()) out += ' ';
    out += name + "=" + value;
  }
  return out;
}

Answer Control(const sdk::Input& in, const Request& r, const Service& service, const std::string& evidence,
               Mappings& mappings) {
  const auto probe = [&](int status, std::string body) {
    return Answer{status, std::move(body), sdk::NewEvent("service.probe", "upnp", "Inspected the UPnP decoy", evidence)};
  };
  const std::string header = r.Header("soapaction");
  std::string_view soap_action = Trim(header);
  if (soap_action.size() >= 2 && soap_action.front() == '"' && soap_action.back() == '"') {
    soap_action = soap_action.substr(1, soap_action.size() - 2);
  }
  const size_t hash = soap_action.find('#');
  const std::string_view type = soap_action.substr(0, hash);
  const std::string_view action = hash == std::string_view::npos ? std::string_view() : soap_action.substr(hash + 1);
  Arguments args;
  if (type != service.type || action.empty() || !ReadCall(r.body, type, action, args)) return probe(500, Fault(402));

  const std::string detail = evidence + " action=" + sdk::Quote(action) + " arguments=" + sdk::Quote(RenderArguments(args)) +
                             " simulated=true";
  const ActionResult result = RunAction(type, action, {.args = args, .mappings = mappings, .in = in});
  Answer a;
  a.status = result.fault == 0 ? 200 : 500;
  a.body = result.fault == 0 ? ActionResponse(type, action, result.results) : Fault(result.fault);
  a.event = sdk::NewEvent("access.interaction", "upnp", result.summary ? result.summary : "Requested a UPnP router operation",
                          detail);
  return a;
}

Answer Route(const sdk::Input& in, const Request& r, Mappings& mappings) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  const std::string evidence = "method=" + r.method + " path=" + sdk::Quote(path);
  const auto inspected = [&](int status, std::string body) {
    return Answer{status, std::move(body), sdk::NewEvent("service.probe", "upnp", "Inspected the UPnP decoy", evidence)};
  };
  if (r.method == "GET" && path == "/rootDesc.xml") return inspected(200, DeviceDescription(in));
  if (r.method == "GET" && path == kCommonInterface.scpd) return inspected(200, ServiceDescription(kCommonInterfaceActions, kCommonInterfaceVariables));
  if (r.method == "GET" && path == kIPConnection.scpd) return inspected(200, ServiceDescription(kIPConnectionActions, kIPConnectionVariables));
  if (r.method == "POST" && path == kCommonInterface.control) return Control(in, r, kCommonInterface, evidence, mappings);
  if (r.method == "POST" && path == kIPConnection.control) return Control(in, r, kIPConnection, evidence, mappings);
  if (r.method == "SUBSCRIBE" || r.method == "UNSUBSCRIBE") {
    return Answer{501, "Event subscriptions unavailable",
                  sdk::NewEvent("access.interaction", "upnp", "Requested UPnP event delivery",
                                evidence + " callback=" + sdk::Quote(r.Header("callback")) + " outbound=blocked")};
  }
  return inspected(404, "Not found");
}

// With the simulation capability the service keeps the client's table across its connections:
// the session starts from the table the call brings, and every change is reported as the new
// one. Without it the table lasts for the session only.
sdk::Output Serve(const sdk::Input& in, State& st) {
  const bool kept = in.simulationVersion == 1;
  if (kept && in.state.empty() && !in.simulation.empty() && !DecodeTable(in.simulation, st.Mappings)) {
    return sdk::Refusal("Invalid simulation state");
  }
  const Mappings before = st.Mappings;
  sdk::Output out;
  if (st.Buffer.size() + in.data.size() > kMaxBuffer) {
    out.close = true;
    return out;
  }
  std::string buffer = st.Buffer + in.data;
  while (st.Count < kMaxRequests) {
    Request r;
    const Framing f = TakeRequest(buffer, r);
    if (f == Framing::kIncomplete) break;
    if (f == Framing::kMalformed) {
      out.close = true;
      break;
    }
    ++st.Count;
    const bool close = WantsClose(r) || st.Count >= kMaxRequests;
    Answer a = Route(in, r, st.Mappings);
    out.data += Response(a.status, a.body, close);
    out.events.push_back(std::move(a.event));
    if (close) {
      out.close = true;
      break;
    }
  }
  if (out.data.size() > kMaxOutput) {
    out.data.clear();
    out.close = true;
  }
  st.Buffer = std::move(buffer);
  out.state = sdk::json::Encode(st);
  if (kept && st.Mappings != before) out.simulation = EncodeTable(st.Mappings);
  return out;
}

}  // namespace

sdk::Output Step(const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st)) return std::move(*answer);
  if (in.kind == sdk::kCallConnect) return {};
  if (in.kind == sdk::kCallDatagram) return Search(in);
  return Serve(in, st);
}

}  // namespace upnp
