#include "branding/branding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/random.h"

namespace branding {
namespace {

TEST(Branding, DataDirPrefersTheCurrentFolderOverTheEarlierOne) {
  const std::string base = base::JoinPath(::testing::TempDir(), "branding-" + base::NewID());
  ASSERT_TRUE(base::MkdirAll(base, 0700));
  EXPECT_EQ(DataDir(base), base + "/Vellastone");

  // A plain file of the earlier name is no data directory.
  ASSERT_TRUE(base::WriteFileAtomic(base + "/Orlenquist", "x"));
  EXPECT_EQ(DataDir(base), base + "/Vellastone");
  ASSERT_EQ(::unlink((base + "/Orlenquist").c_str()), 0);

  ASSERT_TRUE(base::MkdirAll(base + "/real-earlier", 0700));
  ASSERT_EQ(::symlink((base + "/real-earlier").c_str(), (base + "/Orlenquist").c_str()), 0);
  EXPECT_EQ(DataDir(base), base + "/Orlenquist");

  ASSERT_TRUE(base::MkdirAll(base + "/Vellastone", 0700));
  EXPECT_EQ(DataDir(base), base + "/Vellastone");
  EXPECT_EQ(DataDir(""), "Vellastone");
}

}  // namespace
}  // namespace branding
