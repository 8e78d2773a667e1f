#include "smb/ntlm.h"

#include <gtest/gtest.h>

#include "sdk/encoding.h"
#include "smb/wire.h"

namespace smb::ntlm {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(sdk::HexDecode(hex, out)) << hex;
  return out;
}

// The NTLMv2 example of the protocol's own documentation: user "User", domain "Domain",
// password "Password", time zero and the fixed challenges and session key.
struct Example {
  std::string server_challenge = Hex("0123456789abcdef");
  std::string av_pairs = Hex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
  std::string blob = Hex("0101000000000000") + Hex("0000000000000000") + Hex("aaaaaaaaaaaaaaaa") + Hex("00000000") +
                     av_pairs + Hex("00000000");
  std::string proof = Hex("68cd0ab851e51c96aabc927bebef6a1c");
  std::string encrypted_key = Hex("c5dad2544fc9799094ce1ce90bc9d03e");

  Authenticate Auth() const {
    Authenticate a;
    a.user = "User";
    a.domain = "Domain";
    a.nt_response = proof + blob;
    a.encrypted_session_key = encrypted_key;
    a.flags = kFlagKeyExchange | kFlagExtendedSessionSecurity | kFlagUnicode;
    return a;
  }
};

TEST(NTLM, ReproducesTheDocumentedNTLMv2Example) {
  const Example ex;
  EXPECT_EQ(sdk::HexEncode(NTOWFv2("Password", "User", "Domain")), "0c868a403bfd7a93a3001ef22ef02e3f");
  EXPECT_TRUE(IsNTLMv2(ex.proof + ex.blob));
  const auto key = Verify(ex.Auth(), "Password", ex.server_challenge, "", "", "");
  ASSERT_TRUE(key);
  // The random session key of the example, unwrapped from the key exchange.
  EXPECT_EQ(sdk::HexEncode(*key), "55555555555555555555555555555555");
}

TEST(NTLM, RefusesWhatDoesNotProveThePassword) {
  const Example ex;
  EXPECT_FALSE(Verify(ex.Auth(), "password", ex.server_challenge, "", "", ""));
  EXPECT_FALSE(Verify(ex.Auth(), "Password", Hex("0123456789abcdee"), "", "", ""));
  Authenticate other_user = ex.Auth();
  other_user.user = "Admin";
  EXPECT_FALSE(Verify(other_user, "Password", ex.server_challenge, "", "", ""));
  // The user name is upper-cased, the domain is not.
  Authenticate lower_user = ex.Auth();
  lower_user.user = "user";
  EXPECT_TRUE(Verify(lower_user, "Password", ex.server_challenge, "", "", ""));
  Authenticate lower_domain = ex.Auth();
  lower_domain.domain = "domain";
  EXPECT_FALSE(Verify(lower_domain, "Password", ex.server_challenge, "", "", ""));
  Authenticate short_key = ex.Auth();
  short_key.encrypted_session_key.pop_back();
  EXPECT_FALSE(Verify(short_key, "Password", ex.server_challenge, "", "", ""));
}

TEST(NTLM, ResponseShapes) {
  const Example ex;
  const std::string good = ex.proof + ex.blob;
  struct Case {
    const char* name;
    std::string response;
    bool v2;
  } cases[] = {
      {"documented", good, true},
      {"NTLMv1 length", std::string(24, 'x'), false},
      {"too long", good + std::string(2048, '\0'), false},
      {"blob version", ex.proof + Hex("0201") + ex.blob.substr(2), false},
      {"reserved bytes", ex.proof + Hex("010100000001") + ex.blob.substr(6), false},
      {"attribute list cut short", ex.proof + ex.blob.substr(0, 28) + ex.av_pairs.substr(0, 10), false},
      {"no terminator", ex.proof + ex.blob.substr(0, 28) + ex.av_pairs.substr(0, 32), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNTLMv2(c.response), c.v2) << c.name;
}

TEST(NTLM, ChallengeMessageLayout) {
  const std::string msg = ChallengeMessage("12345678", "FileServer", 133444736000000000);
  ASSERT_TRUE(IsMessage(msg));
  EXPECT_EQ(MessageType(msg), kChallenge);
  EXPECT_EQ(U32(msg, 20), kChallengeFlags);
  EXPECT_EQ(msg.substr(24, 8), "12345678");
  EXPECT_EQ(U32(msg, 16), 48u);
  std::string target;
  ASSERT_TRUE(FromUTF16(msg.substr(48, U16(msg, 12)), target));
  EXPECT_EQ(target, "WORKGROUP");
  // Target information: (id, text) pairs, then the time stamp and the terminator.
  std::string_view info = std::string_view(msg).substr(U32(msg, 44), U16(msg, 40));
  const std::pair<uint16_t, const char*> want[] = {
      {2, "WORKGROUP"}, {1, "FILESERVER"}, {4, "local"}, {3, "fileserver.local"}};
  for (const auto& [id, text] : want) {
    ASSERT_GE(info.size(), 4u);
    EXPECT_EQ(U16(info, 0), id);
    std::string got;
    ASSERT_TRUE(FromUTF16(info.substr(4, U16(info, 2)), got));
    EXPECT_EQ(got, text);
    info.remove_prefix(4 + U16(info, 2));
  }
  ASSERT_EQ(info.size(), 16u);
  EXPECT_EQ(U16(info, 0), 7);
  EXPECT_EQ(U64(info, 4), 133444736000000000u);
  EXPECT_EQ(U32(info, 12), 0u);
}

TEST(NTLM, AuthenticateFieldsMustLieInsideTheMessage) {
  // A 64-byte authenticate message whose fields point at the given offsets.
  const auto message = [](uint32_t nt_at, uint32_t domain_at, uint32_t user_at, std::string_view payload) {
    std::string m("NTLMSSP\0", 8);
    Put32(m, kAuthenticate);
    const uint32_t at[] = {64, nt_at, domain_at, user_at, 64, 64};
    const uint16_t len[] = {0, 2, 2, 2, 0, 0};
    for (int i = 0; i < 6; ++i) {
      Put16(m, len[i]);
      Put16(m, len[i]);
      Put32(m, at[i]);
    }
    Put32(m, kFlagUnicode);
    return m + std::string(payload);
  };
  const std::string a_utf16("a\0", 2);
  Authenticate a;
  EXPECT_EQ(ParseAuthenticate(message(64, 64, 64, a_utf16), a), std::nullopt);
  EXPECT_EQ(a.user, "a");
  EXPECT_EQ(ParseAuthenticate(message(65, 64, 64, a_utf16), a), "Invalid NTLM response");
  EXPECT_EQ(ParseAuthenticate(message(64, 65, 64, a_utf16), a), "Invalid NTLM domain");
  EXPECT_EQ(ParseAuthenticate(message(64, 64, 65, a_utf16), a), "Invalid NTLM username");
  EXPECT_EQ(ParseAuthenticate(message(64, 66, 64, std::string_view("\x00\xdc\0\0", 4)), a), "Invalid NTLM identity");
  EXPECT_EQ(ParseAuthenticate(message(64, 64, 66, std::string_view("\x00\xdc\0\0", 4)), a), "Invalid NTLM domain");
}

}  // namespace
}  // namespace smb::ntlm
