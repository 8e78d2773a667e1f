// The fixture both installer test files start from: a data directory with its app-updates folder
// and a release key made for the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "appupdate/testing.h"
#include "base/file.h"
#include "testpeer/testpeer.h"

namespace appinstall {

class KeyedDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = appupdate::testing::MakeKey(dir_.Path());
    ASSERT_TRUE(k) << k.error().Message();
    key_ = *k;
    data_ = dir_ / "data";
    ASSERT_TRUE(base::MkdirAll(data_ + "/app-updates", 0700));
  }

  testpeer::TempDir dir_;
  appupdate::testing::Key key_;
  std::string data_;
};

}  // namespace appinstall
