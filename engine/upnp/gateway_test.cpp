#include "upnp/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sdk/clock.h"
#include "sdk/identity.h"
#include "sdk/text.h"
#include "sdk/xml.h"
#include "testkit/call.h"
#include "testkit/clock.h"
#include "testkit/conversation.h"
#include "upnp/actions.h"
#include "upnp/link.h"

namespace upnp {
namespace {

sdk::Input SearchInput(std::string datagram) {
  sdk::Input in;
  in.kind = sdk::kCallDatagram;
  in.persona = {{"hostname", "OpenWrt"}, {"identity", "seed"}};
  in.localAddress = "192.168.1.1:1900";
  in.endpoints = {{"udp", 1900}, {"tcp", 5000}};
  in.data = std::move(datagram);
  return in;
}

std::string Search(std::string_view man, std::string_view mx, std::string_view st) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMan: " + std::string(man) + "\r\nmx: " +
         std::string(mx) + "\r\nST: " + std::string(st) + "\r\n\r\n";
}

TEST(UPnPSearch, AnswersDiscoveryOfTheGateway) {
  const std::string udn = "uuid:" + sdk::DeviceUUID(SearchInput(""));
  sdk::Output out = testkit::Call(Step, SearchInput(Search("\"ssdp:discover\"", "2", "ssdp:all")));
  EXPECT_EQ(std::string(out.data),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n"
            "SERVER: Linux/5.10 UPnP/1.1 Gateway/1.0\r\nST: upnp:rootdevice\r\nUSN: " + udn + "::upnp:rootdevice\r\n\r\n");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], sdk::NewEvent("service.probe", "upnp", "Discovered the UPnP gateway decoy", "SSDP search target=ssdp:all"));

  out = testkit::Call(Step, SearchInput(Search("\"ssdp:discover\"", "1", udn)));
  EXPECT_NE(out.data.find("\r\nST: " + udn + "\r\nUSN: " + udn + "::" + udn + "\r\n"), std::string::npos);

  sdk::Input mapped = SearchInput(Search("\"ssdp:discover\"", "5", "urn:schemas-upnp-org:service:WANIPConnection:1"));
  mapped.localAddress = "[::ffff:10.0.0.1]:1900";
  EXPECT_NE(testkit::Call(Step, mapped).data.find("LOCATION: http://10.0.0.1:5000/"), std::string::npos);
}

TEST(UPnPSearch, IgnoresMalformedOrForeignSearches) {
  sdk::Input v6 = SearchInput(Search("\"ssdp:discover\"", "1", "ssdp:all"));
  v6.localAddress = "[fe80::1]:1900";
  sdk::Input no_tcp = SearchInput(Search("\"ssdp:discover\"", "1", "ssdp:all"));
  no_tcp.endpoints = {{"udp", 1900}};
  const struct {
    const char* name;
    sdk::Input in;
    size_t events;
  } cases[] = {
      {"MX 6", SearchInput(Search("\"ssdp:discover\"", "6", "ssdp:all")), 0},
      {"MX 0", SearchInput(Search("\"ssdp:discover\"", "0", "ssdp:all")), 0},
      {"unquoted MAN", SearchInput(Search("ssdp:discover", "1", "ssdp:all")), 0},
      {"foreign target", SearchInput(Search("\"ssdp:discover\"", "1", "urn:schemas-upnp-org:device:MediaServer:1")), 0},
      {"NOTIFY", SearchInput("NOTIFY * HTTP/1.1\r\n\r\n"), 0},
      {"oversized", SearchInput(Search("\"ssdp:discover\"", "1", "ssdp:all") + std::string(2048, 'x')), 0},
      {"IPv6 listener", v6, 1},
      {"no TCP endpoint", no_tcp, 1},
  };
  for (const auto& c : cases) {
    const sdk::Output out = testkit::Call(Step, c.in);
    EXPECT_TRUE(out.data.empty()) << c.name;
    EXPECT_EQ(out.events.size(), c.events) << c.name;
  }
}

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

constexpr char kIPConnection[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char kCommonInterface[] = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

std::string Soap(std::string_view action, std::string_view args, std::string_view service = kIPConnection,
                 std::string_view path = "/control/WANIPConn1") {
  const std::string body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                           std::string(action) + " xmlns:u=\"" + std::string(service) + "\">" + std::string(args) +
                           "</u:" + std::string(action) + "></s:Body></s:Envelope>\r\n";
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: \"" +
         std::string(service) + "#" + std::string(action) + "\"\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const char* kMapping =
    "<NewRemoteHost></NewRemoteHost><NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol>"
    "<NewInternalPort>80</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
    "<NewPortMappingDescription>cam &amp; web</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>";
const char* kKey = "<NewRemoteHost></NewRemoteHost><NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol>";

TEST(UPnPControl, ServesDescriptionsAndSimulatesPortMappings) {
  testkit::Session s(Step, {{"hostname", "OpenWrt"}});
  EXPECT_EQ(s.Connect(), sdk::Output{});

  sdk::Output out = s.Data(Get("/rootDesc.xml"));
  EXPECT_TRUE(out.data.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n"));
  EXPECT_NE(out.data.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(out.data.find("<controlURL>/control/WANIPConn1</controlURL>"), std::string::npos);
  sdk::Input persona;
  persona.persona = {{"hostname", "OpenWrt"}};
  EXPECT_NE(out.data.find("<UDN>uuid:" + sdk::DeviceUUID(persona) + "</UDN>"), std::string::npos);
  EXPECT_FALSE(out.close);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], sdk::NewEvent("service.probe", "upnp", "Inspected the UPnP decoy", "method=GET path=\"/rootDesc.xml\""));

  const struct {
    std::string request;
    std::string in_body;
    const char* detection;
    const char* summary;
  } steps[] = {
      {Soap("GetExternalIPAddress", ""), "<NewExternalIPAddress>" + ExternalAddress(persona) + "</NewExternalIPAddress>",
       "access.interaction", "Requested a UPnP router operation"},
      {Soap("AddPortMapping", kMapping), "<u:AddPortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                                         "</u:AddPortMappingResponse>",
       "access.interaction", "Attempted to create a router port forwarding rule"},
      {Soap("GetSpecificPortMappingEntry", kKey),
       "<NewInternalPort>80</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
       "<NewPortMappingDescription>cam &amp; web</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>",
       "access.interaction", "Requested a UPnP router operation"},
      {Soap("GetGenericPortMappingEntry", "<NewPortMappingIndex>0</NewPortMappingIndex>"),
       "<NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>80</NewInternalPort>",
       "access.interaction", "Requested a UPnP router operation"},
      {Soap("GetGenericPortMappingEntry", "<NewPortMappingIndex>1</NewPortMappingIndex>"), "<errorCode>713</errorCode>",
       "access.interaction", "Requested a UPnP router operation"},
      {Soap("DeletePortMapping", kKey), "<u:DeletePortMappingResponse", "access.interaction",
       "Attempted to remove a router port forwarding rule"},
      {Soap("DeletePortMapping", kKey), "<errorCode>714</errorCode><errorDescription>Action failed</errorDescription>",
       "access.interaction", "Requested a UPnP router operation"},
      {Soap("AddPortMapping", std::string(kMapping).replace(std::string(kMapping).find("192.168.1.20"), 12, "router")),
       "<errorCode>402</errorCode><errorDescription>Invalid Args</errorDescription>", "access.interaction",
       "Requested a UPnP router operation"},
      {Soap("ForceTermination", ""), "<errorCode>401</errorCode>", "access.interaction", "Requested a UPnP router operation"},
      {Soap("GetExternalIPAddress", "", "urn:schemas-upnp-org:service:WANPPPConnection:1"), "<errorCode>402</errorCode>",
       "service.probe", "Inspected the UPnP decoy"},
      {"SUBSCRIBE /events/WANIPConn1 HTTP/1.1\r\nCALLBACK: <http://10.0.0.9:4000/>\r\nNT: upnp:event\r\n\r\n",
       "Event subscriptions unavailable", "access.interaction", "Requested UPnP event delivery"},
      {Get("/etc/passwd"), "Not found", "service.probe", "Inspected the UPnP decoy"},
  };
  for (const auto& step : steps) {
    out = s.Data(step.request);
    EXPECT_NE(out.data.find(step.in_body), std::string::npos) << step.request << "\n" << out.data;
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].detection, step.detection) << step.request;
    EXPECT_EQ(out.events[0].summary, step.summary) << step.request;
  }
  EXPECT_EQ(out.events[0].evidence, "method=GET path=\"/etc/passwd\"");
  out = s.Data(Soap("AddPortMapping", kMapping));
  EXPECT_EQ(out.events[0].evidence,
            "method=POST path=\"/control/WANIPConn1\" action=\"AddPortMapping\" arguments=\"NewRemoteHost= "
            "NewExternalPort=8080 NewProtocol=TCP NewInternalPort=80 NewInternalClient=192.168.1.20 NewEnabled=1 "
            "NewPortMappingDescription=cam & web NewLeaseDuration=0\" simulated=true");
}

// One client of the gateway served as the service serves a decoy with simulation version 1: each
// connection starts from the table the client's earlier connections left, every call carries the
// table as the worker last heard it, and the table an output reports is the one kept.
struct Client {
  std::string table;
  int64_t simulationVersion = 1;

  // One connection, one data call per request; the outputs in order.
  std::vector<sdk::Output> Visit(const std::vector<std::string>& requests) {
    testkit::Conversation c(Step, {{"hostname", "OpenWrt"}});
    sdk::Input in;
    in.simulationVersion = simulationVersion;
    in.simulation = table;
    in.kind = sdk::kCallConnect;
    EXPECT_EQ(c.Call(in), sdk::Output{});
    std::vector<sdk::Output> outs;
    for (const std::string& request : requests) {
      in.kind = sdk::kCallData;
      in.data = sdk::Bytes(request);
      outs.push_back(c.Call(in));
      if (!outs.back().simulation.empty()) in.simulation = table = outs.back().simulation;
    }
    return outs;
  }
  sdk::Output Once(const std::string& request) { return Visit({request}).front(); }
};

std::string Mapping(int external_port, std::string_view description = "cam") {
  std::string args = kMapping;
  args.replace(args.find("8080"), 4, std::to_string(external_port));
  return args.replace(args.find("cam &amp; web"), 13, description);
}

std::string Key(int external_port) {
  std::string key = kKey;
  return key.replace(key.find("8080"), 4, std::to_string(external_port));
}

// A client's mappings stay with it across its connections: added on one, found and removed on
// later ones. Only a change reports the table; a refused change and a read leave it as it was.
TEST(UPnPControl, MappingsLastAcrossTheClientsConnections) {
  Client client;
  sdk::Output out = client.Once(Soap("AddPortMapping", kMapping));
  EXPECT_NE(out.data.find("<u:AddPortMappingResponse"), std::string::npos) << out.data;
  EXPECT_FALSE(out.simulation.empty());
  const std::string added = client.table;

  const std::vector<sdk::Output> later = client.Visit({Soap("GetSpecificPortMappingEntry", kKey),
                                                       Soap("GetSpecificPortMappingEntry", Key(9090)),
                                                       Soap("AddPortMapping", Mapping(0))});
  EXPECT_NE(later[0].data.find("<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
                               "<NewPortMappingDescription>cam &amp; web</NewPortMappingDescription>"),
            std::string::npos)
      << later[0].data;
  EXPECT_NE(later[1].data.find("<errorCode>714</errorCode>"), std::string::npos) << later[1].data;
  EXPECT_NE(later[2].data.find("<errorCode>402</errorCode>"), std::string::npos) << later[2].data;
  for (const sdk::Output& o : later) EXPECT_TRUE(o.simulation.empty()) << o.data;
  EXPECT_EQ(client.table, added);

  // Added and removed again on one connection: the table is reported at each change.
  const std::vector<sdk::Output> both =
      client.Visit({Soap("AddPortMapping", Mapping(9090)), Soap("DeletePortMapping", Key(9090))});
  EXPECT_NE(both[0].simulation, both[1].simulation);
  EXPECT_EQ(client.table, added);

  out = client.Once(Soap("DeletePortMapping", kKey));
  EXPECT_NE(out.data.find("<u:DeletePortMappingResponse"), std::string::npos) << out.data;
  EXPECT_FALSE(out.simulation.empty());
  EXPECT_NE(client.Once(Soap("GetSpecificPortMappingEntry", kKey)).data.find("<errorCode>714</errorCode>"),
            std::string::npos);
  EXPECT_NE(client.Once(Soap("DeletePortMapping", kKey)).data.find("<errorCode>714</errorCode>"), std::string::npos);

  // Another client starts with a table of its own.
  Client other;
  EXPECT_NE(other.Once(Soap("GetSpecificPortMappingEntry", Key(9090))).data.find("<errorCode>714</errorCode>"),
            std::string::npos);
}

std::string Index(std::string_view index) {
  return "<NewPortMappingIndex>" + std::string(index) + "</NewPortMappingIndex>";
}

// The indexed list serves the table the client's earlier connections left, one entry per index
// as gateway clients walk it on a connection each, and answers 713 only past its end.
TEST(UPnPControl, TheIndexedListServesTheClientsTable) {
  Client client;
  EXPECT_NE(client.Once(Soap("GetGenericPortMappingEntry", Index("0"))).data.find("<errorCode>713</errorCode>"),
            std::string::npos);
  client.Once(Soap("AddPortMapping", kMapping));
  client.Once(Soap("AddPortMapping", Mapping(9090, "nas")));
  const std::string table = client.table;

  const struct {
    const char* index;
    const char* in_body;
  } cases[] = {
      {"0",
       "<NewRemoteHost></NewRemoteHost><NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol>"
       "<NewInternalPort>80</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
       "<NewPortMappingDescription>cam &amp; web</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"},
      {"1", "<NewExternalPort>9090</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>80</NewInternalPort>"
            "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
            "<NewPortMappingDescription>nas</NewPortMappingDescription>"},
      {"2", "<errorCode>713</errorCode>"},
      {"65535", "<errorCode>713</errorCode>"},
      {"65536", "<errorCode>402</errorCode>"},
      {"-1", "<errorCode>402</errorCode>"},
      {"first", "<errorCode>402</errorCode>"},
  };
  for (const auto& c : cases) {
    const sdk::Output out = client.Once(Soap("GetGenericPortMappingEntry", Index(c.index)));
    EXPECT_NE(out.data.find(c.in_body), std::string::npos) << c.index << "\n" << out.data;
    EXPECT_TRUE(out.simulation.empty()) << c.index;
  }
  EXPECT_NE(client.Once(Soap("GetGenericPortMappingEntry", "")).data.find("<errorCode>402</errorCode>"),
            std::string::npos);
  EXPECT_EQ(client.table, table);

  // Removed on one connection, gone from the list on the next.
  client.Once(Soap("DeletePortMapping", kKey));
  const std::vector<sdk::Output> after =
      client.Visit({Soap("GetGenericPortMappingEntry", Index("0")), Soap("GetGenericPortMappingEntry", Index("1"))});
  EXPECT_NE(after[0].data.find("<NewExternalPort>9090</NewExternalPort>"), std::string::npos) << after[0].data;
  EXPECT_NE(after[1].data.find("<errorCode>713</errorCode>"), std::string::npos) << after[1].data;
}

// Without the simulation capability the table lasts for its connection only and is never
// reported, as a worker refuses state it did not grant; searches never carry the table.
TEST(UPnPControl, MappingsWithoutTheCapabilityLastForTheConnection) {
  Client client;
  client.simulationVersion = 0;
  const std::vector<sdk::Output> first =
      client.Visit({Soap("AddPortMapping", kMapping), Soap("GetSpecificPortMappingEntry", kKey)});
  EXPECT_NE(first[1].data.find("<NewInternalPort>80</NewInternalPort>"), std::string::npos) << first[1].data;
  for (const sdk::Output& o : first) EXPECT_TRUE(o.simulation.empty());
  EXPECT_NE(client.Once(Soap("GetSpecificPortMappingEntry", kKey)).data.find("<errorCode>714</errorCode>"),
            std::string::npos);

  Client granted;
  granted.Once(Soap("AddPortMapping", kMapping));
  sdk::Input search = SearchInput(Search("\"ssdp:discover\"", "2", "ssdp:all"));
  search.simulationVersion = 1;
  search.simulation = granted.table;
  const sdk::Output answer = testkit::Call(Step, search);
  EXPECT_FALSE(answer.data.empty());
  EXPECT_TRUE(answer.simulation.empty());
}

// The table holds at most 16 mappings in at most 16,384 bytes, the bound of a simulation state:
// an addition beyond either is refused as the full table is, and leaves the table unchanged. A
// table the client's connection cannot read ends it.
TEST(UPnPControl, TheClientsTableIsBounded) {
  Client client;
  for (int port = 1; port <= 16; ++port) {
    EXPECT_NE(client.Once(Soap("AddPortMapping", Mapping(port))).data.find("<u:AddPortMappingResponse"),
              std::string::npos)
        << port;
  }
  const std::string full = client.table;
  EXPECT_NE(client.Once(Soap("AddPortMapping", Mapping(17))).data.find("<errorCode>402</errorCode>"), std::string::npos);
  // Replacing a mapping of a full table is no addition.
  EXPECT_NE(client.Once(Soap("AddPortMapping", Mapping(16, "replaced"))).data.find("<u:AddPortMappingResponse"),
            std::string::npos);
  EXPECT_NE(client.table, full);

  // Descriptions of 256 "<" that each take 6 bytes to write: the bytes run out before the count.
  std::string angles;
  for (int i = 0; i < 256; ++i) angles += "&lt;";
  Client wordy;
  int stored = 0;
  for (int port = 1; port <= 16; ++port) {
    const std::string reply = wordy.Once(Soap("AddPortMapping", Mapping(port, angles))).data;
    if (reply.find("<u:AddPortMappingResponse") == std::string::npos) {
      EXPECT_NE(reply.find("<errorCode>402</errorCode>"), std::string::npos) << reply;
      break;
    }
    ++stored;
  }
  EXPECT_GT(stored, 5);
  EXPECT_LT(stored, 16);
  EXPECT_LE(wordy.table.size(), 16384u);
  const std::string at_bound = wordy.table;
  EXPECT_NE(wordy.Once(Soap("GetSpecificPortMappingEntry", Key(1))).data.find("<NewInternalPort>80<"),
            std::string::npos);
  EXPECT_EQ(wordy.table, at_bound);

  for (const char* table : {R"({"Mappings":[]})", R"({"Mappings":{"a":1}})", R"({"Other":{}})"}) {
    Client broken;
    broken.table = table;
    const sdk::Output out = broken.Once(Soap("GetSpecificPortMappingEntry", kKey));
    EXPECT_TRUE(out.close) << table;
    EXPECT_TRUE(out.data.empty()) << table;
  }
  std::string seventeen = full;
  const std::string one = R"("99:1/UDP":{"NewProtocol":"UDP"},)";
  seventeen.insert(seventeen.find('{', 1) + 1, one);
  Client over;
  over.table = seventeen;
  EXPECT_TRUE(over.Once(Soap("GetSpecificPortMappingEntry", kKey)).close);
}

// The elements of an XML document as paths from its root, each with its text:
// "root/device/UDN=uuid:...".
std::vector<std::string> Paths(std::string_view doc) {
  std::vector<std::string> paths, open;
  sdk::xml::Reader r(doc);
  sdk::xml::Token t;
  while (r.Next(t)) {
    if (t.kind == sdk::xml::Kind::kStart) open.push_back(open.empty() ? t.name.local : open.back() + "/" + t.name.local);
    if (t.kind == sdk::xml::Kind::kEnd) open.pop_back();
    if (t.kind == sdk::xml::Kind::kText && !open.empty() && t.text.find_first_not_of(" \r\n\t") != std::string::npos) {
      paths.push_back(open.back() + "=" + t.text);
    }
  }
  EXPECT_EQ(r.Error(), "");
  return paths;
}

std::string Body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// The layout gateway clients look for: the gateway holds the WAN device with its common
// interface, which holds the WAN connection device with the port-mapping service.
TEST(UPnPControl, DescribesTheGatewayAsGatewayClientsLookForIt) {
  testkit::Session s(Step, {{"hostname", "OpenWrt"}});
  const std::vector<std::string> paths = Paths(Body(s.Data(Get("/rootDesc.xml")).data));
  const std::string gateway = "root/device/", wan = gateway + "deviceList/device/";
  const std::string connection = wan + "deviceList/device/";
  const std::string common = wan + "serviceList/service/", ip = connection + "serviceList/service/";
  for (const std::string& want : {
           gateway + "deviceType=urn:schemas-upnp-org:device:InternetGatewayDevice:1",
           gateway + "friendlyName=Home Gateway",
           wan + "deviceType=urn:schemas-upnp-org:device:WANDevice:1",
           common + "serviceType=" + kCommonInterface,
           common + "serviceId=urn:upnp-org:serviceId:WANCommonIFC1",
           common + "SCPDURL=/wancommon.xml",
           common + "controlURL=/control/WANCommonIFC1",
           common + "eventSubURL=/events/WANCommonIFC1",
           connection + "deviceType=urn:schemas-upnp-org:device:WANConnectionDevice:1",
           ip + "serviceType=" + kIPConnection,
           ip + "serviceId=urn:upnp-org:serviceId:WANIPConn1",
           ip + "SCPDURL=/wanip.xml",
           ip + "controlURL=/control/WANIPConn1",
           ip + "eventSubURL=/events/WANIPConn1",
       }) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
  }
  // Every device names itself, each with a UDN of its own; the gateway's is the one its
  // searches answer with. No other service is described.
  std::set<std::string> udns;
  std::map<std::string, int> fields;
  for (const std::string& p : paths) {
    const std::string name = p.substr(0, p.find('='));
    const std::string field = name.substr(name.rfind('/') + 1);
    ++fields[field];
    if (field == "UDN") udns.insert(p.substr(p.find('=') + 1));
  }
  for (const char* field : {"deviceType", "friendlyName", "manufacturer", "modelName", "UDN"}) {
    EXPECT_EQ(fields[field], 3) << field;
  }
  EXPECT_EQ(fields["serviceType"], 2);
  sdk::Input in;
  in.persona = {{"hostname", "OpenWrt"}};
  EXPECT_EQ(udns.size(), 3u);
  EXPECT_TRUE(udns.contains("uuid:" + sdk::DeviceUUID(in)));
  EXPECT_NE(std::find(paths.begin(), paths.end(), gateway + "UDN=uuid:" + sdk::DeviceUUID(in)), paths.end());
}

// Each action a service description lists is answered at the service's control address with
// every out argument it names, and recorded as a router operation.
TEST(UPnPControl, AnswersEveryActionItsServicesDescribe) {
  const struct {
    const char* description;
    const char* control;
    const char* type;
    size_t actions;
  } services[] = {
      {"/wancommon.xml", "/control/WANCommonIFC1", kCommonInterface, 6},
      {"/wanip.xml", "/control/WANIPConn1", kIPConnection, 1},
  };
  for (const auto& service : services) {
    SCOPED_TRACE(service.description);
    testkit::Session s(Step, {{"hostname", "OpenWrt"}});
    // The actions with their out arguments, in the order the description lists them.
    std::vector<std::pair<std::string, std::vector<std::string>>> actions;
    for (const std::string& p : Paths(Body(s.Data(Get(service.description)).data))) {
      if (p.starts_with("scpd/actionList/action/name=")) actions.push_back({p.substr(p.find('=') + 1), {}});
      if (p.starts_with("scpd/actionList/action/argumentList/argument/name=")) {
        actions.back().second.push_back(p.substr(p.find('=') + 1));
      }
    }
    ASSERT_EQ(actions.size(), service.actions);
    for (const auto& [action, outputs] : actions) {
      const sdk::Output out = s.Data(Soap(action, "", service.type, service.control));
      EXPECT_TRUE(out.data.starts_with("HTTP/1.1 200 OK\r\n")) << action << "\n" << out.data;
      EXPECT_FALSE(outputs.empty()) << action;
      for (const std::string& name : outputs) {
        EXPECT_NE(out.data.find("<" + name + ">"), std::string::npos) << action << " " << name << "\n" << out.data;
      }
      ASSERT_EQ(out.events.size(), 1u);
      EXPECT_EQ(out.events[0],
                sdk::NewEvent("access.interaction", "upnp", "Requested a UPnP router operation",
                              "method=POST path=" + sdk::Quote(service.control) + " action=" + sdk::Quote(action) +
                                  " arguments=\"\" simulated=true"));
    }
  }
}

// A control address serves its own service only: another service's type is a malformed call,
// and an action its service lacks is refused as an unknown one.
TEST(UPnPControl, EachControlAddressServesItsOwnService) {
  const struct {
    std::string request;
    const char* status;
    const char* code;
    const char* detection;
  } cases[] = {
      {Soap("GetTotalBytesSent", "", kCommonInterface), "500", "402", "service.probe"},
      {Soap("GetExternalIPAddress", "", kIPConnection, "/control/WANCommonIFC1"), "500", "402", "service.probe"},
      {Soap("AddPortMapping", kMapping, kCommonInterface, "/control/WANCommonIFC1"), "500", "401", "access.interaction"},
      {Soap("SetEnabledForInternet", "<NewEnabledForInternet>0</NewEnabledForInternet>", kCommonInterface,
            "/control/WANCommonIFC1"),
       "500", "401", "access.interaction"},
      {"SUBSCRIBE /events/WANCommonIFC1 HTTP/1.1\r\nCALLBACK: <http://10.0.0.9:4000/>\r\nNT: upnp:event\r\n\r\n", "501",
       nullptr, "access.interaction"},
  };
  for (const auto& c : cases) {
    testkit::Session s(Step, {});
    const sdk::Output out = s.Data(c.request);
    EXPECT_TRUE(out.data.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << c.request << "\n" << out.data;
    if (c.code) {
      EXPECT_NE(out.data.find(std::string("<errorCode>") + c.code + "</errorCode>"), std::string::npos) << out.data;
    }
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].detection, c.detection) << c.request;
  }
}

// The link's counters grow with the gateway's uptime at the household's pace, uploads a part of
// the downloads, at every point of the gateway's boot cycle; a read answers what the link holds.
TEST(UPnPControl, LinkCountersGrowWithTheUptimeAtAHouseholdsPace) {
  testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond);
  std::set<uint32_t> received;
  for (int installation = 0; installation < 20; ++installation) {
    sdk::Input in;
    in.persona = {{"identity", "installation-" + std::to_string(installation)}};
    SCOPED_TRACE(in.persona["identity"]);
    const WANLink first = LinkOf(in);
    received.insert(first.bytes_received);
    EXPECT_GT(first.downstream_bps, first.upstream_bps);
    EXPECT_GE(first.downstream_bps, 100000000u);
    for (int week = 0; week < 9; ++week) {
      const WANLink a = LinkOf(in);
      clock.Advance(10 * sdk::kNanosPerSecond);
      const WANLink b = LinkOf(in);
      // Differences of 32-bit counters, which may wrap between the reads.
      const uint32_t in_bytes = b.bytes_received - a.bytes_received, out_bytes = b.bytes_sent - a.bytes_sent;
      const uint32_t in_packets = b.packets_received - a.packets_received, out_packets = b.packets_sent - a.packets_sent;
      EXPECT_TRUE(in_bytes >= 400000 && in_bytes <= 4000000) << in_bytes;
      EXPECT_TRUE(out_bytes >= in_bytes / 100 * 7 && out_bytes <= in_bytes / 100 * 26) << out_bytes << " of " << in_bytes;
      EXPECT_TRUE(in_packets >= in_bytes / 1400 - 1 && in_packets <= in_bytes / 1100 + 1) << in_packets;
      EXPECT_TRUE(out_packets + 1 >= in_packets / 2 && out_packets <= in_packets) << out_packets << " of " << in_packets;
      EXPECT_EQ(b.downstream_bps, first.downstream_bps);
      clock.Advance(7 * 86400 * sdk::kNanosPerSecond);
    }
    testkit::Session s(Step, in.persona);
    EXPECT_NE(s.Data(Soap("GetTotalBytesReceived", "", kCommonInterface, "/control/WANCommonIFC1"))
                  .data.find("<NewTotalBytesReceived>" + std::to_string(LinkOf(in).bytes_received) + "<"),
              std::string::npos);
  }
  EXPECT_GT(received.size(), 15u);
}

// Each gateway has an external address of its own, a public one: gateway clients take a gateway
// whose address is private, shared or reserved for one that is not connected.
TEST(UPnPControl, ExternalAddressIsTheGatewaysOwnAndPublic) {
  struct Block {
    uint32_t base;
    int bits;
  };
  constexpr auto V4 = [](uint32_t a, uint32_t b, uint32_t c) { return a << 24 | b << 16 | c << 8; };
  const Block not_public[] = {{V4(0, 0, 0), 8},      {V4(10, 0, 0), 8},      {V4(100, 64, 0), 10},
                              {V4(127, 0, 0), 8},    {V4(169, 254, 0), 16},  {V4(172, 16, 0), 12},
                              {V4(192, 0, 0), 24},   {V4(192, 0, 2), 24},    {V4(192, 88, 99), 24},
                              {V4(192, 168, 0), 16}, {V4(198, 18, 0), 15},   {V4(198, 51, 100), 24},
                              {V4(203, 0, 113), 24}, {V4(224, 0, 0), 3}};
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    sdk::Input in;
    in.persona = {{"identity", "installation-" + std::to_string(i)}};
    const std::string address = ExternalAddress(in);
    unsigned a, b, c, d;
    char end;
    ASSERT_EQ(std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end), 4) << address;
    ASSERT_TRUE(a <= 255 && b <= 255 && c <= 255 && d >= 1 && d <= 254) << address;
    const uint32_t v = a << 24 | b << 16 | c << 8 | d;
    for (const Block& blk : not_public) {
      EXPECT_NE(v >> (32 - blk.bits), blk.base >> (32 - blk.bits)) << address;
    }
    seen.insert(address);
  }
  EXPECT_GT(seen.size(), 1990u);
}

TEST(UPnPControl, SubscriptionEvidenceNamesTheCallback) {
  testkit::Session s(Step, {});
  const sdk::Output out = s.Data("UNSUBSCRIBE /events/WANIPConn1 HTTP/1.1\r\nCALLBACK: <http://x/>\r\n\r\n");
  EXPECT_TRUE(out.data.starts_with("HTTP/1.1 501 Not Implemented\r\n"));
  EXPECT_EQ(out.events[0].evidence, "method=UNSUBSCRIBE path=\"/events/WANIPConn1\" callback=\"<http://x/>\" outbound=blocked");
}

TEST(UPnPControl, MappingTableIsBounded) {
  testkit::Session s(Step, {});
  std::string all;
  for (int port = 1; port <= 15; ++port) {
    std::string args = kMapping;
    args.replace(args.find("8080"), 4, std::to_string(port));
    all += Soap("AddPortMapping", args);
  }
  sdk::Output out = s.Data(all);
  EXPECT_EQ(out.events.size(), 15u);
  out = s.Data(Soap("AddPortMapping", kMapping));
  EXPECT_NE(out.data.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(out.close);
  EXPECT_NE(out.data.find("<u:AddPortMappingResponse"), std::string::npos);
}

TEST(UPnPControl, ConnectionUptimeGrowsFromTheGatewaysBoot) {
  testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond);
  const sdk::StringMap persona = {{"identity", "installation/upnp"}};
  sdk::Input in;
  in.persona = persona;
  const auto uptime = [&] {
    testkit::Session s(Step, persona);
    const std::string reply = s.Data(Soap("GetStatusInfo", "")).data;
    const size_t at = reply.find("<NewUptime>") + 11;
    return reply.substr(at, reply.find('<', at) - at);
  };
  const std::string first = uptime();
  EXPECT_EQ(first, std::to_string(sdk::UptimeNanos(in) / sdk::kNanosPerSecond));
  clock.Advance(2 * sdk::kNanosPerSecond);
  EXPECT_EQ(uptime(), std::to_string(std::stoll(first) + 2));
}

TEST(UPnPControl, FramingAcrossCallsAndLimits) {
  testkit::Session s(Step, {});
  const std::string request = Soap("GetStatusInfo", "");
  sdk::Output out = s.Data(request.substr(0, 20));
  EXPECT_TRUE(out.data.empty());
  out = s.Data(request.substr(20, request.size() - 30));  // headers complete, body short
  EXPECT_TRUE(out.data.empty());
  out = s.Data(request.substr(request.size() - 10) + Get("/wanip.xml", "Connection: close\r\n"));
  EXPECT_NE(out.data.find("<NewConnectionStatus>Connected</NewConnectionStatus>"), std::string::npos);
  EXPECT_NE(out.data.find("<name>GetExternalIPAddress</name>"), std::string::npos);
  EXPECT_EQ(out.events.size(), 2u);
  EXPECT_TRUE(out.close);

  const struct {
    const char* name;
    std::string data;
  } closing[] = {
      {"chunked body", "POST /control/WANIPConn1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"header block without end", "GET / HTTP/1.1\r\n" + std::string(8200, 'a')},
      {"buffer above 16 KiB", std::string(16385, 'a')},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\n\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
  };
  for (const auto& c : closing) {
    testkit::Session fresh(Step, {});
    out = fresh.Data(c.data);
    EXPECT_TRUE(out.close) << c.name;
    EXPECT_TRUE(out.data.empty()) << c.name;
    EXPECT_TRUE(out.events.empty()) << c.name;
  }
  testkit::Session broken(Step, {});
  broken.SetState(sdk::RawJSON(R"({"Buffer":"not base64!"})"));
  EXPECT_TRUE(broken.Data(Get("/")).close);
}

TEST(UPnPControl, SixteenthRequestCloses) {
  testkit::Session s(Step, {});
  std::string many;
  for (int i = 0; i < 20; ++i) many += Get("/rootDesc.xml");
  const sdk::Output out = s.Data(many);
  EXPECT_EQ(out.events.size(), 16u);
  EXPECT_TRUE(out.close);
  const size_t last = out.data.rfind("HTTP/1.1 200 OK");
  EXPECT_NE(out.data.find("Connection: close", last), std::string::npos);
  EXPECT_EQ(out.data.find("Connection: close"), out.data.rfind("Connection: close"));
}

}  // namespace
}  // namespace upnp
