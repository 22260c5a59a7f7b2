// The program-wide document: made at start-up, destroyed at exit, one lock for every check.
#include "shell/program_document.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/eventually.h"
#include "common/text_printers.h"
#include "json/json_document.h"
#include "platform/automation/apartment.h"
#include "platform/script/script_control.h"

namespace kelvaro {
namespace {

class ProgramDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::RegisterScriptControlClasses(); }
  void TearDown() override { DestroyProgramDocument(); }

  platform::ApartmentScope apartment_;
};

TEST_F(ProgramDocumentTest, ExistsFromCreateToDestroyAndStartsEmptyEachTime) {
  EXPECT_EQ(ProgramDocument(), nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CreateProgramDocument();
    JsonDocument* document = ProgramDocument();
    ASSERT_NE(document, nullptr);
    // Initialised and named "da": an empty object, whose paths resolve under that name.
    EXPECT_EQ(document->ToJson(), Text("{}"));
    Text path("invent");
    document->ResolvePath(path);
    EXPECT_EQ(path, Text("da.invent"));
    EXPECT_TRUE(document->Parse(Text("{\"invent\":3}")));
    EXPECT_EQ(document->GetMember(Text("invent")).ToJson(), Text("3"));
    DestroyProgramDocument();
    EXPECT_EQ(ProgramDocument(), nullptr);
  }
}

// A check holds the lock across its use of the document; exit's destroy waits for it.
TEST_F(ProgramDocumentTest, DestroyWaitsForTheCheckThatHoldsTheLock) {
  CreateProgramDocument();
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::thread check([&] {
    std::lock_guard lock(ProgramDocumentLock());
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
  });
  const bool wasHeld = test::Eventually([&] { return held.load(); }, std::chrono::seconds(10));
  DestroyProgramDocument();
  const bool releasedFirst = released;
  check.join();
  ASSERT_TRUE(wasHeld);
  EXPECT_TRUE(releasedFirst);
  EXPECT_EQ(ProgramDocument(), nullptr);
}

}  // namespace
}  // namespace kelvaro
