#include "sdk/path.h"

#include <gtest/gtest.h>

namespace sdk {
namespace {

TEST(Path, ResolvesLikeAUnixServer) {
  EXPECT_EQ(ResolvePath("/", ""), "/");
  EXPECT_EQ(ResolvePath("/a/b", "../../../c//d/."), "/c/d");
  EXPECT_EQ(ResolvePath("/a", "/x/./y/"), "/x/y");
  EXPECT_EQ(CleanPath("etc//passwd"), "/etc/passwd");
  EXPECT_EQ(ParentDir("/a/b"), "/a");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("/"), "/");
  EXPECT_EQ(BaseName("/a/b.txt"), "b.txt");
}

}  // namespace
}  // namespace sdk
