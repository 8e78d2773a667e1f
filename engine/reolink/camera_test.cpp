#include "reolink/camera.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "testkit/call.h"
#include "reolink/frame.h"
#include "reolink/keys.h"
#include "sdk/encoding.h"
#include "sdk/identity.h"

namespace reolink {
namespace {

std::string U32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// A client request with a 24-byte header (class 0x6414), its body scrambled under channel.
std::string Request(uint32_t command, std::string_view body = "", uint32_t channel = 0, std::string_view extension = "") {
  const std::string payload = std::string(extension) + Scramble(body, static_cast<uint8_t>(channel));
  return U32(kMagic) + U32(command) + U32(static_cast<uint32_t>(payload.size())) + U32(channel) + std::string("\x00\x00\x14\x64", 4) +
         U32(static_cast<uint32_t>(extension.size())) + payload;
}

struct Frame {
  Header h;
  std::string body;  // as sent
};

std::vector<Frame> Frames(std::string_view d) {
  std::vector<Frame> out;
  while (d.size() >= kShortHeader) {
    const Header h = ReadHeader(d);
    EXPECT_EQ(h.magic, kMagic);
    out.push_back({h, std::string(d.substr(h.size(), h.body_length))});
    d.remove_prefix(h.size() + h.body_length);
  }
  EXPECT_TRUE(d.empty());
  return out;
}

std::string OpenSSLMD5Digest(std::string_view text) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  std::string hex = sdk::HexEncode(std::string(reinterpret_cast<char*>(md), n));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 31);
}

std::string OpenSSLDecrypt(std::string_view key, std::string_view data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(kSessionIV.data()));
  std::string out(data.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::string Login(std::string_view user, std::string_view password) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><body><LoginUser version=\"1.1\"><userName>" + std::string(user) +
         "</userName><password>" + std::string(password) + "</password><userVer>1</userVer></LoginUser></body>";
}

// The nonce of a fresh session from its negotiation reply.
std::string Negotiate(testkit::Session& s, uint32_t channel = 0) {
  const sdk::Output out = s.Data(Request(1, "", channel));
  const std::vector<Frame> f = Frames(out.data);
  EXPECT_EQ(f.size(), 1u);
  if (f.empty()) return "";
  const std::string doc = Scramble(f[0].body, static_cast<uint8_t>(channel));
  const size_t at = doc.find("<nonce>");
  return at == std::string::npos ? "" : doc.substr(at + 7, 16);
}

const sdk::StringMap kPersona = {{"password", "hunter2"}, {"cameraName", "Porch <cam>"}, {"serial", "SN123"}};

TEST(ReolinkCamera, NegotiationAnswersTheNonceDocument) {
  testkit::Session s(Step, kPersona);
  sdk::Output out = s.Data(Request(1, "", 3));
  std::vector<Frame> f = Frames(out.data);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h.size(), kShortHeader);
  EXPECT_EQ(f[0].h.message_class, kClassLegacy);
  EXPECT_EQ(f[0].h.code, 0xDD12);
  EXPECT_EQ(f[0].h.channel_field, 3u);
  const std::string doc = Scramble(f[0].body, 3);
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><body><Encryption version=\"1.1\"><type>md5</type><nonce>";
  ASSERT_TRUE(doc.starts_with(head)) << doc;
  const std::string nonce = doc.substr(head.size(), 16);
  EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(doc.substr(head.size() + 16), "</nonce></Encryption></body>");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], (sdk::Event{"access.interaction", "negotiation", "Negotiated a Reolink camera sign-in",
                                       "Baichuan command=1 channel=3", "medium"}));
  EXPECT_EQ(Negotiate(s), nonce);
}

TEST(ReolinkCamera, SignInWithTheDecoyPasswordOpensTheSessionCipher) {
  testkit::Session s(Step, kPersona);
  const std::string nonce = Negotiate(s);
  const std::string password_field = OpenSSLMD5Digest("hunter2" + nonce);
  sdk::Output out = s.Data(Request(1, Login(OpenSSLMD5Digest("admin" + nonce), password_field), 0, "EXTENSION"));
  std::vector<Frame> f = Frames(out.data);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h.code, 200);
  EXPECT_EQ(f[0].h.message_class, kClassModern);
  sdk::Input persona;
  persona.persona = kPersona;
  const std::string info = sdk::CameraInfoXML(persona);
  EXPECT_NE(info.find("<name>Porch &lt;cam&gt;</name>"), std::string::npos);
  EXPECT_EQ(Scramble(f[0].body, 0),
            "<?xml version=\"1.0\"?><body><LoginUser version=\"1.1\"><userName>admin</userName><userLevel>admin</userLevel>"
            "</LoginUser>" + info + "</body>");
  EXPECT_EQ(out.events[0], (sdk::Event{"access.authentication", "authentication", "Signed in to the simulated Reolink camera",
                                       "Baichuan command=1 channel=0 auth_response=\"" + password_field + "\"", "medium"}));
  EXPECT_EQ(s.State().find("encryptionUnknown"), std::string::npos);
  EXPECT_NE(s.State().find("\"auth\":true"), std::string::npos);

  out = s.Data(Request(80) + Request(31) + Request(93, "", 2));
  f = Frames(out.data);
  ASSERT_EQ(f.size(), 3u);
  const std::string key = OpenSSLMD5Digest(nonce + "-hunter2").substr(0, 16);
  EXPECT_EQ(OpenSSLDecrypt(key, f[0].body), "<?xml version=\"1.0\"?><body>" + info + "</body>");
  EXPECT_EQ(OpenSSLDecrypt(key, f[1].body), "<?xml version=\"1.0\"?><body><AlarmEventList/></body>");
  EXPECT_EQ(OpenSSLDecrypt(key, f[2].body), "<?xml version=\"1.0\"?><body><KeepAlive/></body>");
  EXPECT_EQ(f[2].h.channel_field, 2u);
  EXPECT_EQ(out.events[1], (sdk::Event{"access.interaction", "subscription", "Subscribed to camera activity events",
                                       "Baichuan command=31 channel=0", "medium"}));
  EXPECT_EQ(out.events[2], (sdk::Event{"service.probe", "request", "Kept the camera session open", "Baichuan command=93 channel=2",
                                       "low"}));

  // Logout answers and closes; a frame behind it is not handled.
  out = s.Data(Request(2) + Request(80));
  f = Frames(out.data);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(OpenSSLDecrypt(key, f[0].body), "<?xml version=\"1.0\"?><body><Logout/></body>");
  EXPECT_TRUE(out.close);
}

TEST(ReolinkCamera, QueriesPipelinedPastTheReplyLimitCloseWithTheirRecord) {
  testkit::Session s(Step, kPersona);
  const std::string nonce = Negotiate(s);
  s.Data(Request(1, Login(OpenSSLMD5Digest("admin" + nonce), OpenSSLMD5Digest("hunter2" + nonce))));
  // One write of the worker's; the answers would hold over 100 KiB.
  std::string queries;
  for (int i = 0; i < 341; ++i) queries += Request(80);
  const sdk::Output out = s.Data(queries);
  EXPECT_TRUE(out.close);
  EXPECT_LE(out.data.size(), 32768u);
  const size_t answered = Frames(out.data).size();
  EXPECT_GT(answered, 31u);
  // Each answered query's event and the reply limit's, cut to the event limit.
  ASSERT_EQ(out.events.size(), 32u);
  EXPECT_EQ(out.events[30].summary, "Requested Reolink camera identity and firmware information");
  EXPECT_EQ(out.events[31].evidence,
            "event limit exceeded; " + std::to_string(answered + 1 - 31) + " of " + std::to_string(answered + 1) + " events cut");
}

TEST(ReolinkCamera, SignInWithAnotherPasswordCannotGoOn) {
  testkit::Session s(Step, {});
  const std::string nonce = Negotiate(s);
  sdk::Output out = s.Data(Request(1, Login(std::string(31, 'A'), std::string(31, 'B'))));
  EXPECT_EQ(Frames(out.data)[0].h.code, 200);
  EXPECT_NE(s.State().find("\"encryptionUnknown\":true"), std::string::npos);
  out = s.Data(Request(80) + Request(93));
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(out.close);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], sdk::NewEvent("protocol.unsupported", "protocol-error", "Reolink encrypted session could not be decoded",
                                         "Baichuan command=80; supplied sign-in accepted; password-derived session key "
                                         "unavailable; payload discarded"));
  // Without a persona password the default decoy password is the one that works.
  testkit::Session fallback(Step, {});
  const std::string n2 = Negotiate(fallback);
  fallback.Data(Request(1, Login(std::string(31, 'A'), OpenSSLMD5Digest(std::string(kDefaultPassword) + n2))));
  EXPECT_EQ(fallback.State().find("encryptionUnknown"), std::string::npos);
}

TEST(ReolinkCamera, RefusalsAndUnsupportedCommands) {
  testkit::Session s(Step, {});
  Negotiate(s);
  sdk::Output out = s.Data(Request(1, Login(std::string(30, 'A'), std::string(31, 'B'))) + Request(80) + Request(31) +
                           Request(3) + Request(4) + Request(23) + Request(0) + Request(1, "<body><userName>x"));
  const std::vector<Frame> f = Frames(out.data);
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0].h.code, 401);
  EXPECT_EQ(Scramble(f[0].body, 0), "<?xml version=\"1.0\"?><body><LoginError><errorCode>401</errorCode></LoginError></body>");
  EXPECT_EQ(out.events[0].summary, "Attempted to sign in to the Reolink camera");
  for (size_t i = 1; i <= 6; ++i) EXPECT_TRUE(f[i].body.empty()) << i;
  EXPECT_EQ(f[1].h.code, 401);
  EXPECT_EQ(f[2].h.code, 401);
  EXPECT_EQ(f[3].h.code, 501);
  EXPECT_EQ(f[5].h.code, 501);
  EXPECT_EQ(f[6].h.code, 501);
  EXPECT_EQ(f[7].h.code, 401);  // broken XML: empty fields
  EXPECT_EQ(out.events[1], (sdk::Event{"service.probe", "request", "Requested Reolink camera identity and firmware information",
                                       "Baichuan command=80 channel=0", "low"}));
  EXPECT_EQ(out.events[3].detection, "access.interaction");
  EXPECT_EQ(out.events[3].summary, "Requested a live Reolink camera stream");
  EXPECT_EQ(out.events[5], (sdk::Event{"risk.disruption", "request", "Attempted to reboot the simulated camera",
                                       "Baichuan command=23 channel=0", "high"}));
  EXPECT_EQ(out.events[6].summary, "Requested an unsupported Reolink camera operation");
  EXPECT_EQ(out.events[7].evidence, "Baichuan command=1 channel=0");
  EXPECT_FALSE(out.close);
  EXPECT_NE(s.State().find("\"auth\":false"), std::string::npos);
}

TEST(ReolinkCamera, FramingLimits) {
  testkit::Session s(Step, {});
  const std::string logout = Request(2);
  sdk::Output out = s.Data(logout.substr(0, 19));
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(out.events.empty());
  EXPECT_NE(s.State().find("\"buffer\":\"" + sdk::Base64Encode(logout.substr(0, 19)) + "\""), std::string::npos);
  EXPECT_EQ(Frames(s.Data(logout.substr(19)).data).size(), 1u);

  testkit::Session big(Step, {});
  std::string huge = Request(93);
  huge.replace(8, 4, U32(40000));
  out = big.Data(huge);
  EXPECT_TRUE(out.close);
  EXPECT_TRUE(out.events.empty());
  EXPECT_TRUE(out.state.empty());

  testkit::Session bad(Step, {});
  out = bad.Data(Request(93) + Request(93) + "GET / HTTP/1.1\r\nHost: camera\r\n\r\n");
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(out.close);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], (sdk::Event{"protocol.unsupported", "protocol-error", "Sent data that is not a supported Baichuan frame",
                                       "", "low"}));

  testkit::Session offset(Step, {});
  std::string past = Request(93, "x");
  past.replace(20, 4, U32(9));
  EXPECT_TRUE(offset.Data(past).close);

  testkit::Session flood(Step, {});
  std::string waiting = Request(93);
  waiting.replace(8, 4, U32(32768));
  EXPECT_FALSE(flood.Data(waiting + std::string(20000, 'w')).close);
  out = flood.Data(std::string(45513, 'w'));
  EXPECT_TRUE(out.close);
  EXPECT_TRUE(out.state.empty());

  sdk::Input test;
  test.kind = sdk::kCallTest;
  EXPECT_TRUE(testkit::Call(Step, test).events.empty());
  // A state the camera cannot have written ends the session instead of starting a fresh one.
  sdk::Input broken;
  broken.kind = sdk::kCallData;
  broken.state = R"({"buffer":5})";
  broken.data = Request(93);
  out = testkit::Call(Step, broken);
  EXPECT_TRUE(out.close);
  EXPECT_TRUE(out.data.empty());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].evidence, "Invalid session state");
}

}  // namespace
}  // namespace reolink
