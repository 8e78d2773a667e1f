#include "smb/testing/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "sdk/json.h"
#include "smb/wire.h"

namespace smb::testing {
namespace {

constexpr std::string_view kNTLMSSPOid = "\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a";
constexpr std::string_view kSPNEGOOid = "\x06\x06\x2b\x06\x01\x05\x05\x02";

std::string Der(uint8_t tag, std::string_view value) {
  std::string out(1, static_cast<char>(tag));
  if (value.size() < 0x80) {
    out += static_cast<char>(value.size());
  } else {
    out += '\x82';
    out += static_cast<char>(value.size() >> 8);
    out += static_cast<char>(value.size());
  }
  return out.append(value);
}

std::string HMAC(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// OpenSSL 3 keeps MD4 in its legacy provider; loaded once, released at exit.
struct LegacyProviders {
  LegacyProviders() : legacy(OSSL_PROVIDER_load(nullptr, "legacy")), base(OSSL_PROVIDER_load(nullptr, "default")) {}
  ~LegacyProviders() {
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(base);
  }
  OSSL_PROVIDER* legacy;
  OSSL_PROVIDER* base;
};

std::string MD4(std::string_view data) {
  static LegacyProviders providers;
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_NE(md, nullptr) << "the OpenSSL legacy provider is missing";
  unsigned char out[16];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  EVP_MD_free(md);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string UTF16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// One NTLM field descriptor for a payload placed at offset.
void Descriptor(std::string& out, size_t len, size_t offset) {
  Put16(out, static_cast<uint16_t>(len));
  Put16(out, static_cast<uint16_t>(len));
  Put32(out, static_cast<uint32_t>(offset));
}

}  // namespace

std::string NegotiateRequest(const std::vector<uint16_t>& dialects) {
  std::string b;
  Put16(b, 36);
  Put16(b, static_cast<uint16_t>(dialects.size()));
  Put16(b, 1);  // signing enabled
  Put16(b, 0);
  Put32(b, 0);
  b.append(16, 'g');  // client GUID
  Put64(b, 0);
  for (uint16_t d : dialects) Put16(b, d);
  return b;
}

std::string SessionSetupRequest(std::string_view token) {
  std::string b;
  Put16(b, 25);
  Put8(b, 0);
  Put8(b, 1);
  Put32(b, 0);
  Put32(b, 0);
  Put16(b, 64 + 24);
  Put16(b, static_cast<uint16_t>(token.size()));
  Put64(b, 0);
  return b.append(token);
}

std::string TreeConnectRequest(std::string_view path) {
  const std::string wide = UTF16(path);
  std::string b;
  Put16(b, 9);
  Put16(b, 0);
  Put16(b, 64 + 8);
  Put16(b, static_cast<uint16_t>(wide.size()));
  return b + wide;
}

std::string CreateRequest(std::string_view name, uint32_t disposition, uint32_t options) {
  const std::string wide = UTF16(name);
  std::string b;
  Put16(b, 57);
  Put8(b, 0);
  Put8(b, 0);
  Put32(b, 2);  // impersonation
  Put64(b, 0);
  Put64(b, 0);
  Put32(b, 0x0012019F);  // desired access
  Put32(b, 0);
  Put32(b, 7);  // share access
  Put32(b, disposition);
  Put32(b, options);
  Put16(b, 64 + 56);
  Put16(b, static_cast<uint16_t>(wide.size()));
  Put32(b, 0);
  Put32(b, 0);
  return b + (wide.empty() ? std::string(1, '\0') : wide);
}

std::string FileIdRequest(uint16_t structure_size, std::string_view file_id, size_t at, size_t size) {
  std::string b(size, '\0');
  Set16(b, 0, structure_size);
  b.replace(at, 16, file_id);
  return b;
}

std::string CloseRequest(std::string_view file_id) { return FileIdRequest(24, file_id, 8, 24); }

std::string ReadRequest(std::string_view file_id, uint64_t offset, uint32_t length) {
  std::string b = FileIdRequest(49, file_id, 16, 49);
  Set32(b, 4, length);
  Set32(b, 8, static_cast<uint32_t>(offset));
  Set32(b, 12, static_cast<uint32_t>(offset >> 32));
  return b;
}

std::string WriteRequest(std::string_view file_id, uint64_t offset, std::string_view data) {
  std::string b = FileIdRequest(49, file_id, 16, 48);
  Set16(b, 2, 64 + 48);
  Set32(b, 4, static_cast<uint32_t>(data.size()));
  Set32(b, 8, static_cast<uint32_t>(offset));
  Set32(b, 12, static_cast<uint32_t>(offset >> 32));
  return b.append(data);
}

std::string QueryDirectoryRequest(std::string_view file_id, uint8_t info_class, uint8_t flags, std::string_view pattern,
                                  uint32_t capacity) {
  const std::string wide = UTF16(pattern);
  std::string b = FileIdRequest(33, file_id, 8, 32);
  b[2] = static_cast<char>(info_class);
  b[3] = static_cast<char>(flags);
  Set16(b, 24, 64 + 32);
  Set16(b, 26, static_cast<uint16_t>(wide.size()));
  Set32(b, 28, capacity);
  return b + wide;
}

std::string QueryInfoRequest(std::string_view file_id, uint8_t type, uint8_t info_class, uint32_t capacity) {
  std::string b = FileIdRequest(41, file_id, 24, 41);
  b[2] = static_cast<char>(type);
  b[3] = static_cast<char>(info_class);
  Set32(b, 4, capacity);
  return b;
}

std::string SetInfoRequest(std::string_view file_id, uint8_t type, uint8_t info_class, std::string_view data) {
  std::string b = FileIdRequest(33, file_id, 16, 32);
  b[2] = static_cast<char>(type);
  b[3] = static_cast<char>(info_class);
  Set32(b, 4, static_cast<uint32_t>(data.size()));
  Set16(b, 8, 64 + 32);
  return b.append(data);
}

std::string IoctlRequest(std::string_view file_id, uint32_t code, std::string_view input) {
  std::string b = FileIdRequest(57, file_id, 8, 56);
  Set32(b, 4, code);
  Set32(b, 24, 64 + 56);
  Set32(b, 28, static_cast<uint32_t>(input.size()));
  Set32(b, 44, 4280);  // maximum output
  Set32(b, 48, 1);     // a file system control
  return b.append(input);
}

std::string NTLMNegotiate(uint32_t flags) {
  std::string m("NTLMSSP\0", 8);
  Put32(m, 1);
  Put32(m, flags);
  Descriptor(m, 0, 40);
  Descriptor(m, 0, 40);
  m.append("\x06\x01\xb1\x1d\x00\x00\x00\x0f", 8);  // version
  return m;
}

std::string NTLMAuthenticate(std::string_view negotiate_msg, std::string_view challenge_msg, std::string_view user,
                             std::string_view domain, const std::optional<std::string>& password,
                             std::string* session_key) {
  const std::string_view server_challenge = challenge_msg.substr(24, 8);
  const std::string_view info = challenge_msg.substr(U32(challenge_msg, 44), U16(challenge_msg, 40));
  // The server's attributes, its time stamp reused, and the MIC flag before the terminator.
  std::string attributes(info.substr(0, info.size() - 4));
  std::string stamp(8, '\0');
  for (size_t at = 0; at + 4 <= attributes.size(); at += 4 + U16(attributes, at + 2)) {
    if (U16(attributes, at) == 7) stamp = attributes.substr(at + 4, 8);
  }
  Put16(attributes, 6);
  Put16(attributes, 4);
  Put32(attributes, 2);
  Put32(attributes, 0);

  std::string nt, lm, key;
  if (password) {
    std::string client_challenge(8, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(client_challenge.data()), 8);
    const std::string blob = std::string("\x01\x01\0\0\0\0\0\0", 8) + stamp + client_challenge + std::string(4, '\0') +
                             attributes + std::string(4, '\0');
    const std::string owf = HMAC(EVP_md5(), MD4(UTF16(*password)), UTF16(Upper(user) + std::string(domain)));
    const std::string proof = HMAC(EVP_md5(), owf, std::string(server_challenge) + blob);
    nt = proof + blob;
    lm = std::string(24, '\0');
    key = HMAC(EVP_md5(), owf, proof);
  }
  const std::string wdomain = UTF16(domain), wuser = UTF16(user), wstation = UTF16("CLIENT");
  constexpr size_t kHeader = 88;
  std::string m("NTLMSSP\0", 8);
  Put32(m, 3);
  size_t at = kHeader;
  Descriptor(m, lm.size(), at);
  at += lm.size();
  Descriptor(m, nt.size(), at);
  at += nt.size();
  Descriptor(m, wdomain.size(), at);
  at += wdomain.size();
  Descriptor(m, wuser.size(), at);
  at += wuser.size();
  Descriptor(m, wstation.size(), at);
  at += wstation.size();
  Descriptor(m, 0, at);
  Put32(m, U32(challenge_msg, 20) & ~0x40000000u);
  m.append("\x06\x01\xb1\x1d\x00\x00\x00\x0f", 8);
  m.append(16, '\0');  // MIC, filled in below
  m += lm + nt + wdomain + wuser + wstation;
  if (password) {
    const std::string mic = HMAC(EVP_md5(), key, std::string(negotiate_msg) + std::string(challenge_msg) + m);
    m.replace(72, 16, mic);
  }
  if (session_key) *session_key = key;
  return m;
}

std::string SPNEGOInit(std::string_view mech_token) {
  const std::string body = Der(0xa0, Der(0x30, kNTLMSSPOid)) + Der(0xa2, Der(0x04, mech_token));
  return Der(0x60, std::string(kSPNEGOOid) + Der(0xa0, Der(0x30, body)));
}

std::string SPNEGOResponse(std::string_view mech_token) {
  return Der(0xa1, Der(0x30, Der(0xa2, Der(0x04, mech_token))));
}

std::string NTLMFromReply(std::string_view token) {
  const size_t at = token.find(std::string_view("NTLMSSP\0", 8));
  return at == std::string_view::npos ? "" : std::string(token.substr(at));
}

std::string SignMessage(std::string_view key, std::string message) {
  message.replace(48, 16, 16, '\0');
  return HMAC(EVP_sha256(), key, message).substr(0, 16);
}

std::vector<std::string> SplitFrames(std::string_view data) {
  std::vector<std::string> out;
  while (data.size() >= 4) {
    const size_t len = size_t{U8(data, 1)} << 16 | size_t{U8(data, 2)} << 8 | U8(data, 3);
    if (data.size() < 4 + len) break;
    out.emplace_back(data.substr(0, 4 + len));
    data.remove_prefix(4 + len);
  }
  return out;
}

sdk::Output Client::Call(std::string_view data) {
  sdk::Input in;
  in.kind = "data";
  in.data = std::string(data);
  in.state = state_;
  in.persona = persona_;
  const auto text = sdk::RunCall(sdk::json::Encode(in), step_);
  EXPECT_TRUE(text) << "the engine call failed";
  sdk::Output out;
  if (text) {
    EXPECT_TRUE(sdk::json::Decode(*text, out));
  }
  state_ = out.state;
  events_.insert(events_.end(), out.events.begin(), out.events.end());
  closed_ = closed_ || out.close;
  last_ = out;
  return out;
}

std::vector<Response> Client::Send(std::vector<Request> requests) {
  std::string packet;
  for (size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    std::string m("\xFESMB", 4);
    Put16(m, 64);
    Put16(m, 1);
    Put32(m, 0);
    Put16(m, r.command);
    Put16(m, 8);
    uint32_t flags = r.flags;
    if (!key_.empty() && sign_) flags |= 0x8;
    Put32(m, flags);
    Put32(m, 0);
    Put64(m, r.message_id.value_or(next_id_++));
    Put32(m, 0xFEFF);
    Put32(m, r.tree.value_or(tree_));
    Put64(m, r.session.value_or(session_));
    m.append(16, '\0');
    m += r.body;
    if (i + 1 < requests.size()) {
      Pad(m, 8);
      Set32(m, 20, static_cast<uint32_t>(m.size()));
    }
    if (flags & 0x8) m.replace(48, 16, SignMessage(key_, m));
    packet += m;
  }
  const sdk::Output out = Call(NetBIOSFrame(0, packet));
  std::vector<Response> got;
  for (const std::string& frame : SplitFrames(out.data)) {
    Response r;
    r.bytes = frame.substr(4);
    if (r.bytes.size() < 64) continue;
    r.status = U32(r.bytes, 8);
    r.command = U16(r.bytes, 12);
    r.flags = U32(r.bytes, 16);
    r.message_id = U64(r.bytes, 24);
    r.tree = U32(r.bytes, 36);
    r.session = U64(r.bytes, 40);
    r.signature = r.bytes.substr(48, 16);
    if ((r.flags & 0x8) && (key_.empty() || SignMessage(key_, r.bytes) != r.signature)) ++bad_signatures_;
    got.push_back(std::move(r));
  }
  return got;
}

Response Client::SignIn(std::string_view user, const std::optional<std::string>& password, bool raw, bool negotiate) {
  if (negotiate) SendOne({.command = 0, .body = NegotiateRequest({0x0202, 0x0210})});
  const std::string type1 = NTLMNegotiate();
  const Response challenge = SendOne({.command = 1, .body = SessionSetupRequest(raw ? type1 : SPNEGOInit(type1))});
  session_ = challenge.session;
  const std::string body = challenge.Body();
  if (body.size() < 8) return challenge;
  const std::string type2 = NTLMFromReply(std::string_view(challenge.bytes).substr(U16(body, 4), U16(body, 6)));
  if (type2.empty()) return challenge;
  std::string key;
  const std::string type3 = NTLMAuthenticate(type1, type2, user, "WORKGROUP", password, &key);
  // The final response comes signed with the new key; the request that earns it goes unsigned.
  key_ = key;
  sign_ = false;
  Response done = SendOne({.command = 1, .body = SessionSetupRequest(raw ? type3 : SPNEGOResponse(type3))});
  sign_ = true;
  if (!(done.flags & 0x8)) key_.clear();
  return done;
}

Response Client::Connect(std::string_view share) {
  Response r = SendOne({.command = 3, .body = TreeConnectRequest("\\\\FILESERVER\\" + std::string(share))});
  if (r.status == 0) tree_ = r.tree;
  return r;
}

std::string Client::Open(std::string_view name, uint32_t disposition, uint32_t options) {
  const Response r = SendOne({.command = 5, .body = CreateRequest(name, disposition, options)});
  return r.status == 0 && r.Body().size() >= 80 ? r.Body().substr(64, 16) : "";
}

}  // namespace smb::testing
