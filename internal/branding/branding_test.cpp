#include "branding/branding.h"

#include <unistd.h>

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

TEST(Branding, ExistingBinaryFallsBackToTheEarlierProgramName) {
  const std::string dir = base::JoinPath(::testing::TempDir(), "branding-" + base::NewID());
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  EXPECT_EQ(ExistingBinary(dir, "vellastone-pot"), dir + "/vellastone-pot");
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/orlenquist-pot", "#!/bin/sh\n"));
  EXPECT_EQ(ExistingBinary(dir, "vellastone-pot"), dir + "/orlenquist-pot");
  EXPECT_EQ(ExistingBinary(dir, "vellastone-dashboard"), dir + "/vellastone-dashboard");
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/vellastone-pot", "#!/bin/sh\n"));
  EXPECT_EQ(ExistingBinary(dir, "vellastone-pot"), dir + "/vellastone-pot");
  // Only the current prefix has an earlier form.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/orlenquist-tool", "#!/bin/sh\n"));
  EXPECT_EQ(ExistingBinary(dir, "tool"), dir + "/tool");
}

}  // namespace
}  // namespace branding
