// The exit list: once each, in order of registration.
#include "shell/exit_list.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvaro {
namespace {

std::string ran;

void A() {
  ran += "A";
}
void B() {
  ran += "B";
}
void C() {
  ran += "C";
}
void RegistersItselfAndC() {
  ran += "R";
  RegisterAtExit(RegistersItselfAndC);
  RegisterAtExit(C);
}

TEST(ExitList, RunsEachRoutineOnceInOrderOfRegistration) {
  ran.clear();
  RegisterAtExit(B);
  RegisterAtExit(A);
  RegisterAtExit(B);  // already on the list: no effect
  RegisterAtExit(nullptr);
  RegisterAtExit(C);
  RunExitList();
  EXPECT_EQ(ran, "BAC");
  RunExitList();  // the list is empty now
  EXPECT_EQ(ran, "BAC");
}

TEST(ExitList, RoutinesRegisteredWhileItRunsRunOnceInTheSamePass) {
  ran.clear();
  RegisterAtExit(A);
  RegisterAtExit(RegistersItselfAndC);
  RunExitList();
  EXPECT_EQ(ran, "ARC");
}

}  // namespace
}  // namespace kelvaro
