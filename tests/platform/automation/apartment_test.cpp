/*
 * Checks the per-thread count behind CoInitialize and CoUninitialize, along with the scope object
 * and the reset that work on the same count. Each test body runs on a fresh thread, so it starts
 * from a count of 0 and leaves the test runner's own thread as it was.
 */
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
    // The extra uninitialise left no debt: from 0 the next call is a first one, S_OK and not
    // S_FALSE.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  });
}

TEST(ApartmentTest, ScopesNestAndGiveTheCountBack) {
  OnFreshThread([] {
    {
      ApartmentScope outer;
      EXPECT_EQ(ApartmentInitCount(), 1);
      {
        ApartmentScope inner;
        EXPECT_EQ(ApartmentInitCount(), 2);
      }
      EXPECT_EQ(ApartmentInitCount(), 1);
    }
    EXPECT_EQ(ApartmentInitCount(), 0);
    // Under an initialisation the thread already holds, a scope leaves that one in place.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
      ApartmentScope scope;
      EXPECT_EQ(ApartmentInitCount(), 2);
    }
    EXPECT_EQ(ApartmentInitCount(), 1);
    CoUninitialize();
  });
}

TEST(ApartmentTest, ResetTakesBackEveryInitialisation) {
  OnFreshThread([] {
    CoInitialize(nullptr);
    CoInitialize(nullptr);
    // Two initialisations are open here, so a single CoUninitialize would leave 1 where the reset
    // leaves 0.
    ResetApartment();
    EXPECT_EQ(ApartmentInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "the next initialisation is a first one again";
    CoUninitialize();
  });
}

}  // namespace
}  // namespace kelvaro::platform
