#include "base/digest.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace base {
namespace {

TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256(std::string("a\0b", 3)).size(), 32u);

  Sha256Hasher h;
  h.Update("a", 1);
  h.Update("bc", 2);
  EXPECT_EQ(h.Hex(), Sha256Hex("abc"));
}

TEST(Digest, Ed25519VerifiesTheRfc8032Vector) {
  std::string key, sig;
  ASSERT_TRUE(HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", key));
  ASSERT_TRUE(HexDecode("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
                        "6bd25bf5f0595bbe24655141438e7a100b",
                        sig));
  EXPECT_TRUE(Ed25519Verify(key, "", sig));
  EXPECT_FALSE(Ed25519Verify(key, "x", sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(key, "", flipped));
  EXPECT_FALSE(Ed25519Verify(key.substr(1), "", sig));
  EXPECT_FALSE(Ed25519Verify(key, "", sig.substr(1)));
}

}  // namespace
}  // namespace base
