#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "store/store.h"
#include "testutil/testutil.h"

namespace zc::testutil {

// A test with a new store, "orvel.db" in a temporary folder, open as
// store_. A test that needs more calls StoreTest::SetUp() first.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open(dir_ / "orvel.db");
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }

  TempDir dir_;
  store::Store store_;
};

}  // namespace zc::testutil
