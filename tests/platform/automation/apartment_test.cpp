#include "platform/automation/apartment.h"

#include <gtest/gtest.h>

#include "test_objects.h"

namespace kelvaro::platform {
namespace {

using test::OnFreshThread;

TEST(ApartmentTest, CountsPerThread) {
  OnFreshThread([] {
    EXPECT_EQ(ApartmentInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(ApartmentInitCount(), 2);
    OnFreshThread([] { EXPECT_EQ(ApartmentInitCount(), 0) << "another thread's count"; });
    CoUninitialize();
    EXPECT_EQ(ApartmentInitCount(), 1);
    CoUninitialize();
    EXPECT_EQ(ApartmentInitCount(), 0);
    CoUninitialize();  // unmatched: nothing happens
    EXPECT_EQ(ApartmentInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  });
}

}  // namespace
}  // namespace kelvaro::platform
