#include "engineipc/messages.h"

#include <gtest/gtest.h>

namespace engineipc {
namespace {

// Encodes m, decodes it as a reader does, and checks that the decoded message is equal and
// encodes to the same bytes; returns the text.
template <class T>
std::string RoundTrip(const T& m) {
  const std::string text = base::json::Encode(m);
  T back;
  const auto ok = base::json::Decode(text, back, /*strict=*/false);
  EXPECT_TRUE(ok) << text << ": " << (ok ? "" : ok.error().Message());
  EXPECT_TRUE(back == m) << text;
  EXPECT_EQ(base::json::Encode(back), text);
  return text;
}

Route CameraRoute() {
  Route r{"camera", {1, "web", "http", {"/onvif/"}}, {}};
  r.profile.persona = {{"identity", "i1"}};
  return r;
}

TEST(Messages, BootAndEverySessionRequest) {
  EXPECT_EQ(RoundTrip(Boot{5, Limits{}.Effective(), false, 0}),
            R"({"version":5,"limits":{"memoryMiB":64,"callTimeoutMs":2000,"maxSessions":4,"sessionSeconds":120,)"
            R"("inputKiB":128,"outputKiB":256,"maxEvents":128}})");
  EXPECT_EQ(RoundTrip(Boot{5, {}, true, 2}), R"({"version":5,"limits":{},"routing":true,"artifacts":2})");

  Session s;
  s.simulation = R"({"visits":2})";
  s.routes = {CameraRoute()};
  s.blockedRoutes = {Route{"router", {1, "web", "http", {"/cgi-bin/"}}, {}}};
  s.transport = "tls";
  s.profile.endpoints = {{"tcp", 443}};
  s.localAddress = "192.168.1.10:443";
  s.remoteAddress = "192.168.1.77:50123";
  s.certificate = "-----BEGIN CERTIFICATE-----\n";
  s.certificateKey = std::string("\x00\x01\xfe", 3);
  Request session{.kind = kRequestSession, .session = s};
  EXPECT_EQ(RoundTrip(session),
            R"({"kind":"session","session":{"simulation":{"visits":2},)"
            R"("routes":[{"id":"camera","match":{"schemaVersion":1,"group":"web","mode":"http","paths":["/onvif/"]},)"
            R"("profile":{"persona":{"identity":"i1"}}}],)"
            R"("blockedRoutes":[{"id":"router","match":{"schemaVersion":1,"group":"web","mode":"http",)"
            R"("paths":["/cgi-bin/"]},"profile":{"persona":null}}],"transport":"tls",)"
            R"("profile":{"endpoints":[{"transport":"tcp","port":443}],"persona":null},)"
            R"("localAddress":"192.168.1.10:443","remoteAddress":"192.168.1.77:50123",)"
            R"("certificate":"LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==","certificateKey":"AAH+"}})");

  EXPECT_EQ(RoundTrip(Request{.kind = kRequestData, .data = "GET / HTTP/1.1\r\n"}),
            R"({"kind":"data","data":"R0VUIC8gSFRUUC8xLjENCg=="})");
  EXPECT_EQ(RoundTrip(Request{.kind = kRequestEOF}), R"({"kind":"eof"})");
  // Route 0 travels without its key.
  EXPECT_EQ(RoundTrip(Request{.simulation = R"({"a":1})", .route = 0, .kind = kRequestAdmit}),
            R"({"simulation":{"a":1},"kind":"admit"})");
  EXPECT_EQ(RoundTrip(Request{.route = 3, .kind = kRequestAdmit}), R"({"route":3,"kind":"admit"})");
  EXPECT_EQ(RoundTrip(Request{.passive = sdk::PassiveResult{12, "ab12", "10.0.0.1:2000", ""},
                              .kind = kRequestPassiveResult}),
            R"({"passive":{"bytes":12,"sha256":"ab12","address":"10.0.0.1:2000"},"kind":"passive-result"})");
}

TEST(Messages, CallRequestCarriesTheWholeInput) {
  sdk::Input in;
  in.passive = sdk::PassiveResult{0, "", "", "refused"};
  in.endpoints = {{"udp", 161}};
  in.simulationVersion = 1;
  in.simulation = R"({"seen":true})";
  in.localAddress = "0.0.0.0:161";
  in.data = "\x30\x26";
  in.state = R"({"step":"auth"})";
  in.persona = {{"community", "public"}};
  in.kind = sdk::kCallDatagram;
  in.files = {{"motd", "hi"}};
  in.commands = {{"uname", "Linux"}};
  EXPECT_EQ(RoundTrip(Request{.kind = kRequestCall, .input = in}),
            R"({"kind":"call","input":{"passive":{"error":"refused"},"endpoints":[{"transport":"udp","port":161}],)"
            R"("simulationVersion":1,"simulation":{"seen":true},"localAddress":"0.0.0.0:161","abi":1,"data":"MCY=",)"
            R"("state":{"step":"auth"},"persona":{"community":"public"},"kind":"datagram","files":{"motd":"hi"},)"
            R"("commands":{"uname":"Linux"}}})");
  // Raw JSON is carried in its compact, escaped form.
  sdk::Input raw;
  raw.state = "{ \"step\" : \"x<y\" }";
  const std::string text = base::json::Encode(raw);
  EXPECT_NE(text.find(R"("state":{"step":"x\u003cy"})"), std::string::npos) << text;
  sdk::Input back;
  ASSERT_TRUE(base::json::Decode(text, back));
  EXPECT_EQ(back.state, R"({"step":"x\u003cy"})");
  EXPECT_EQ(base::json::Encode(back), text);
  // A test call holds only abi and kind of its own; the empty members write as the worker's
  // decoder reads them back.
  sdk::Input test;
  test.kind = sdk::kCallTest;
  EXPECT_EQ(RoundTrip(Request{.kind = kRequestCall, .input = test}),
            R"({"kind":"call","input":{"abi":1,"data":"","state":null,"persona":null,"kind":"test"}})");
}

TEST(Messages, EveryReplyKind) {
  EXPECT_EQ(RoundTrip(Reply{.version = 5, .kind = kReplyReady}),
            R"({"version":5,"kind":"ready","output":{"data":"","state":null,"events":[],"close":false}})");
  EXPECT_EQ(RoundTrip(Reply{.error = "engine does not implement ABI 1"}),
            R"({"output":{"data":"","state":null,"events":[],"close":false},"error":"engine does not implement ABI 1"})");
  sdk::Output out;
  out.passive = sdk::PassiveRequest{"send", "226 ok\r\n"};
  out.frames = {{"a", 0}, {"b", 40}};
  out.simulation = R"({"n":1})";
  out.data = "220 ready\r\n";
  out.state = R"({"phase":"auth"})";
  out.events = {sdk::NewEvent("access.authentication", "authentication", "Sign-in", "user=admin password=x")};
  out.close = true;
  EXPECT_EQ(RoundTrip(Reply{.kind = kReplyResult, .output = out, .error = "call failed"}),
            R"({"kind":"result","output":{"passive":{"action":"send","data":"MjI2IG9rDQo="},)"
            R"("frames":[{"data":"YQ=="},{"data":"Yg==","delayMs":40}],"simulation":{"n":1},"data":"MjIwIHJlYWR5DQo=",)"
            R"("state":{"phase":"auth"},"events":[{"detection":"access.authentication","kind":"authentication",)"
            R"("summary":"Sign-in","evidence":"user=admin password=x","severity":"medium"}],"close":true},)"
            R"("error":"call failed"})");
  RoundTrip(Reply{.kind = kReplyData, .data = "+PONG\r\n"});
  RoundTrip(Reply{.kind = kReplyEvent, .event = sdk::NewEvent("", "probe", "Probe", "")});
  EXPECT_EQ(RoundTrip(Reply{.route = 0, .kind = kReplySelected}),
            R"({"kind":"selected","output":{"data":"","state":null,"events":[],"close":false}})");
  RoundTrip(Reply{.route = 2, .kind = kReplySelected});
  RoundTrip(Reply{.kind = kReplySimulation, .data = R"({"visits":3})"});
  RoundTrip(Reply{.passive = sdk::PassiveRequest{"listen", {}}, .kind = kReplyPassive});
  EXPECT_EQ(RoundTrip(Reply{.end = SessionEnd{kEndUnmatched, 17}, .kind = kReplyClosed}),
            R"({"end":{"reason":"unmatched","received":17},"kind":"closed",)"
            R"("output":{"data":"","state":null,"events":[],"close":false}})");
  RoundTrip(Reply{.kind = kReplyClosed, .error = "module input byte limit reached"});
  RoundTrip(Reply{.kind = kReplyClosed});
}

TEST(Messages, ReadersIgnoreUnknownKeysAndTakeMissingOnesAsEmpty) {
  Reply r;
  ASSERT_TRUE(base::json::Decode(R"({"kind":"selected","future":{"x":[1]}})", r, /*strict=*/false));
  EXPECT_EQ(r.kind, "selected");
  EXPECT_EQ(r.route, 0);
  Request q;
  EXPECT_FALSE(base::json::Decode(R"({"kind":"data","data":"not base64!"})", q, false));
}

TEST(SessionEnd, FixedEventsTable) {
  struct Row {
    SessionEnd end;
    bool http;
    std::string want;  // detection|kind|summary|evidence, or the error
  };
  const std::string inspected = "\nApplication bytes inspected: ";
  const Row rows[] = {
      {{"idle", 0}, false,
       "service.connection|connection|Connected to a shared decoy port without sending a request|No application "
       "bytes arrived before the connection closed or the routing deadline. No request path was observed." +
           inspected + "0"},
      {{"idle", 1}, false, "invalid idle observation"},
      {{"disabled", 9}, true,
       "service.probe|request|Requested a disabled decoy on a shared port|A specific route matched a disabled decoy. "
       "It was not redirected to another module." + inspected + "9"},
      {{"malformed", 4096}, true,
       "protocol.unsupported|protocol-error|Sent malformed or oversized HTTP input to a shared decoy port|The request "
       "could not be routed within the supported framing and input limits." + inspected + "4096"},
      {{"malformed", 4097}, true, "invalid routing byte count"},
      {{"malformed", -1}, true, "invalid routing byte count"},
      {{"malformed", 3}, false,
       "protocol.unsupported|protocol-error|Sent malformed or oversized protocol input to a shared decoy port|The "
       "request could not be routed within the supported framing and input limits." + inspected + "3"},
      {{"unmatched", 5}, false,
       "service.probe|request|Sent data with no matching decoy protocol|No enabled signature or configured fallback "
       "matched. The connection was closed without choosing an unrelated protocol." + inspected + "5"},
      {{"incomplete", 2}, false,
       "service.probe|request|Sent an incomplete protocol request to a shared decoy port|The connection ended or the "
       "routing deadline elapsed before enough input arrived to select a decoy. No complete request was handled." +
           inspected + "2"},
      {{"incomplete", 2}, true,
       "service.probe|request|Sent an incomplete HTTP request to a shared decoy port|The connection ended or the "
       "routing deadline elapsed before enough input arrived to select a decoy. No complete request was handled." +
           inspected + "2"},
      {{"tls-handshake", 0}, true,
       "service.probe|request|Connected to a TLS decoy without completing TLS negotiation|TLS negotiation did not "
       "complete. No decrypted application request or HTTP path was available."},
      {{"timeout", 0}, true, "unknown session end reason"},
  };
  for (const Row& row : rows) {
    const auto e = row.end.Event(row.http);
    const std::string got =
        e ? e->detection + "|" + e->kind + "|" + e->summary + "|" + e->evidence : e.error().Message();
    EXPECT_EQ(got, row.want) << row.end.reason << " " << row.end.received;
    if (e) {
      EXPECT_EQ(e->severity, "low");
    }
  }
}

}  // namespace
}  // namespace engineipc
