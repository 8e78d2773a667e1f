// The ISAPI interface of the camera and the recorder: Digest and Basic sign-in against the
// nonce in the attacker's state, and the operations behind it.
#include <gtest/gtest.h>

#include "base/json.h"
#include "device/testing/visits.h"
#include "sdk/clock.h"
#include "sdk/encoding.h"
#include "sdk/legacyhash.h"
#include "testkit/clock.h"

namespace decoys {
namespace {

using testing::Attacker;
using testing::HTTP;

constexpr std::string_view kBasic = "Authorization: Basic YWRtaW46MTIzNDU=\r\n";  // admin:12345

std::string MD5Hex(const std::string& s) { return sdk::HexEncode(sdk::MD5Sum(s)); }

// The nonce of the last challenge, from the attacker's state.
std::string Nonce(const Attacker& a) { return base::json::Parse(a.simulation).value()["token"].get<std::string>(); }

// A Digest answer as a client computes it.
std::string Digest(std::string_view method, std::string_view uri, std::string_view nonce, std::string_view user,
                   std::string_view password) {
  const std::string ha1 = MD5Hex(std::string(user) + ":IP Camera:" + std::string(password));
  const std::string ha2 = MD5Hex(std::string(method) + ":" + std::string(uri));
  const std::string response = MD5Hex(ha1 + ":" + std::string(nonce) + ":00000001:0a4f113b:auth:" + ha2);
  return "Authorization: Digest username=\"" + std::string(user) + "\", realm=\"IP Camera\", nonce=\"" + std::string(nonce) +
         "\", uri=\"" + std::string(uri) + "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" +
         response + "\"\r\n";
}

TEST(ISAPI, AnUnauthorisedRequestGetsADigestChallengeWhoseNonceIsKept) {
  Attacker a("camera");
  const testing::Visit v = a.Request(HTTP("GET", "/ISAPI/System/deviceInfo"));
  EXPECT_EQ(v.response.status, 401);
  EXPECT_EQ(v.response.body, R"({"message":"Authentication required"})");
  const std::string nonce = Nonce(a);
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_EQ(v.response.headers.at("www-authenticate"), "Digest realm=\"IP Camera\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"");
  EXPECT_EQ(v.event.detection + " " + v.event.summary, "service.probe Requested camera information");

  const testing::Visit wrong = a.Request(HTTP("GET", "/ISAPI/System/deviceInfo", "Authorization: Basic eDp5\r\n"));
  EXPECT_EQ(wrong.response.status, 200) << "any Basic credentials pass while sign-ins are observed";
}

TEST(ISAPI, ConfiguredCredentialsAreCheckedByDigestAgainstTheCurrentNonce) {
  Attacker a("dvr", {{"authentication", "configured"}, {"username", "admin"}, {"password", "12345"}});
  const std::string uri = "/ISAPI/System/deviceInfo?format=xml";
  a.Request(HTTP("GET", uri));
  const std::string first = Nonce(a);

  const testing::Visit ok = a.Request(HTTP("GET", uri, Digest("GET", uri, first, "admin", "12345")));
  EXPECT_EQ(ok.response.status, 200);
  EXPECT_EQ(ok.response.headers.at("content-type"), "application/xml");
  EXPECT_EQ(Nonce(a), first) << "an accepted answer keeps the nonce";

  const testing::Visit bad = a.Request(HTTP("GET", uri, Digest("GET", uri, first, "admin", "wrong")));
  EXPECT_EQ(bad.response.status, 401);
  EXPECT_EQ(bad.event.detection + " " + bad.event.summary, "access.authentication Attempted to sign in to the camera");
  EXPECT_NE(Nonce(a), first);
  EXPECT_EQ(a.Request(HTTP("GET", uri, Digest("GET", uri, first, "admin", "12345"))).response.status, 401)
      << "an older nonce is refused";
  EXPECT_EQ(a.Request(HTTP("GET", uri, Digest("GET", uri, Nonce(a), "admin", "12345"))).response.status, 200);

  EXPECT_EQ(a.Request(HTTP("GET", uri, std::string(kBasic))).response.status, 200);
  EXPECT_EQ(a.Request(HTTP("GET", uri, "Authorization: Basic YWRtaW46eA==\r\n")).response.status, 401);
}

TEST(ISAPI, MalformedDigestAnswersAreRefused) {
  Attacker a("camera");
  const std::string uri = "/ISAPI/System/status";
  a.Request(HTTP("GET", uri));
  const std::string good = Digest("GET", uri, Nonce(a), "anyone", "anything");
  ASSERT_EQ(a.Request(HTTP("GET", uri, good)).response.status, 200);
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string h = good;
    h.replace(h.find(from), from.size(), to);
    return h;
  };
  for (const std::string& header : {replace("realm=\"IP Camera\"", "realm=\"Other\""), replace("uri=\"" + uri, "uri=\"/ISAPI/x"),
                                    replace("qop=auth", "qop=auth-int"), replace("nc=00000001", "nc=zz"),
                                    replace("algorithm=MD5", "algorithm=SHA-256"), replace("response=\"", "response=\"a"),
                                    replace("cnonce=\"0a4f113b\"", "cnonce=\"a\\b\""), replace("username", "username=\"x\", username"),
                                    replace("\", uri", "\" uri")}) {
    const std::string nonce = Nonce(a);
    std::string h = header;
    const size_t at = h.find("nonce=\"") + 7;
    h.replace(at, 32, nonce);
    EXPECT_EQ(a.Request(HTTP("GET", uri, h)).response.status, 401) << h;
  }
}

TEST(ISAPI, AuthorisedOperations) {
  const testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond);
  sdk::Input camera;
  camera.persona = {{"hostname", "yard & gate"}, {"serial", "CAM123"}};
  const std::string uptime = std::to_string(sdk::UptimeNanos(camera) / sdk::kNanosPerSecond);
  const struct {
    std::string method, path, body;
    int status;
    std::string fragment;  // of the body
    std::string detection, summary;
  } rows[] = {
      {"GET", "/ISAPI/System/deviceInfo", "", 200,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeviceInfo version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">"
       "<deviceName>yard &amp; gate</deviceName><deviceID>",
       "access.interaction", "Read camera identity and firmware information"},
      {"GET", "/ISAPI/System/deviceInfo", "", 200,
       "<model>DS-2CD2143G2-I</model><serialNumber>CAM123</serialNumber><firmwareVersion>V5.7.1</firmwareVersion>"
       "<deviceType>IPCamera</deviceType></DeviceInfo>",
       "access.interaction", "Read camera identity and firmware information"},
      {"POST", "/ISAPI/System/deviceInfo", "", 405, R"({"message":"Unsupported camera operation"})", "access.authentication",
       "Attempted to sign in to the simulated device"},
      {"PUT", "/ISAPI/System/reboot", "", 200,
       "<ResponseStatus version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><requestURL>/ISAPI/System/reboot</requestURL>"
       "<statusCode>1</statusCode><statusString>OK</statusString><subStatusCode>ok</subStatusCode></ResponseStatus>",
       "risk.disruption", "Requested a camera restart or factory reset"},
      {"PUT", "/ISAPI/System/factoryReset?mode=basic", "", 200, "<requestURL>/ISAPI/System/factoryReset</requestURL>",
       "risk.disruption", "Requested a camera restart or factory reset"},
      {"GET", "/ISAPI/System/status", "", 200,
       "<currentDeviceTime>2027-01-15T08:00:00Z</currentDeviceTime><deviceUpTime>" + uptime + "</deviceUpTime>",
       "access.interaction",
       "Read camera operating status"},
      {"GET", "/ISAPI/System/Video/inputs/channels", "", 200,
       "<VideoInputChannel version=\"2.0\"><id>1</id><inputPort>1</inputPort><name>Camera 1</name></VideoInputChannel>",
       "access.interaction", "Listed recorder camera inputs"},
      {"GET", "/ISAPI/Streaming/channels", "", 200,
       "<id>101</id><channelName>Camera 1</channelName><enabled>true</enabled><Video><videoCodecType>H.264</videoCodecType>"
       "<videoResolutionWidth>1920</videoResolutionWidth><videoResolutionHeight>1080</videoResolutionHeight></Video>",
       "access.interaction", "Listed camera streaming channels"},
      {"PUT", "/ISAPI/PTZCtrl/channels/1/continuous", "<PTZData><pan>60</pan></PTZData>", 200,
       "<requestURL>/ISAPI/PTZCtrl/channels/1/continuous</requestURL>", "access.interaction", "Requested camera movement"},
      {"GET", "/ISAPI/Streaming/channels/101/picture", "", 501, R"({"message":"Media transfer unavailable"})", "access.interaction",
       "Requested camera images or recordings"},
      {"POST", "/ISAPI/ContentMgmt/search", "<CMSearchDescription/>", 501, "Media transfer unavailable", "access.interaction",
       "Requested camera images or recordings"},
      {"GET", "/ISAPI/Security/users", "", 404, R"({"message":"Unsupported camera endpoint"})", "access.authentication",
       "Attempted to sign in to the simulated device"},
  };
  Attacker a("camera", camera.persona);
  for (const auto& row : rows) {
    const testing::Visit v = a.Request(HTTP(row.method, row.path, std::string(kBasic), row.body));
    EXPECT_EQ(v.response.status, row.status) << row.method << " " << row.path;
    EXPECT_NE(v.response.body.find(row.fragment), std::string::npos) << v.response.body;
    EXPECT_EQ(v.event.detection + " " + v.event.summary, row.detection + " " + row.summary) << row.method << " " << row.path;
    EXPECT_TRUE(v.event.evidence.starts_with("Service: camera\nResponse: HTTP " + std::to_string(row.status))) << v.event.evidence;
  }
}

TEST(ISAPI, TheDeviceNameCanBeChangedForLaterConnections) {
  Attacker a("dvr", {{"hostname", "NVR"}});
  const auto rename = [&](std::string_view body) {
    return a.Request(HTTP("PUT", "/ISAPI/System/deviceInfo", std::string(kBasic), body));
  };
  const testing::Visit renamed = rename(R"(<?xml version="1.0"?><DeviceInfo xmlns="http://www.hikvision.com/ver20/XMLSchema"><deviceName>Garage &lt;2&gt;</deviceName></DeviceInfo>)");
  EXPECT_EQ(renamed.response.status, 200);
  EXPECT_EQ(renamed.event.summary, "Changed the simulated camera name");
  const testing::Visit read = a.Request(HTTP("GET", "/ISAPI/System/deviceInfo", std::string(kBasic)));
  EXPECT_NE(read.response.body.find("<deviceName>Garage &lt;2&gt;</deviceName>"), std::string::npos);
  EXPECT_NE(read.response.body.find("<model>DS-7204HQHI-K1</model>"), std::string::npos);
  EXPECT_NE(read.response.body.find("<deviceType>DVR</deviceType>"), std::string::npos);

  for (std::string_view bad : {"<DeviceInfo><deviceName>a/b</deviceName></DeviceInfo>", "<DeviceInfo/>", "not xml"}) {
    const testing::Visit v = rename(bad);
    EXPECT_EQ(v.response.status, 400) << bad;
    EXPECT_EQ(v.response.body, R"({"message":"Invalid device name"})");
    EXPECT_TRUE(v.out.simulation.empty());
  }
}

TEST(ISAPI, TheRecorderAnswersEveryPathAndShowsItsFrontPageWithoutSignIn) {
  Attacker dvr("dvr");
  const testing::Visit page = dvr.Request(HTTP("GET", "/"));
  EXPECT_EQ(page.response.body, "<!doctype html><title>Camera</title><h1>DVR</h1>");
  EXPECT_EQ(page.response.headers.at("content-type"), "text/html");
  EXPECT_EQ(page.event.summary, "Opened the camera management interface");
  EXPECT_EQ(dvr.Request(HTTP("GET", "/doc/page/login.asp")).response.status, 401);

  Attacker camera("camera");
  const testing::Visit rules = camera.Request(HTTP("GET", "/"));
  EXPECT_NE(rules.response.body.find("<title>Network device</title>"), std::string::npos);
}

}  // namespace
}  // namespace decoys
