// The handle other threads append to an edit box with: the append runs on the window's thread
// while the caller waits, with the text in UTF-16; an empty handle or a closed queue drops it.
#include "platform/widgets/edit_box.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/widgets/window_call_queue.h"

namespace kelvaro::platform {
namespace {

using namespace std::chrono_literals;

// An edit box as the handle sees it: the appender records what reached the window's thread.
struct RecordingBox {
  std::shared_ptr<WindowCallQueue> calls = std::make_shared<WindowCallQueue>();
  std::vector<std::u16string> appended;
  std::vector<std::thread::id> appendedOn;

  EditBoxHandle Handle() {
    return EditBoxHandle(calls, [this](std::u16string_view text) {
      appended.emplace_back(text);
      appendedOn.push_back(std::this_thread::get_id());
    });
  }

  // Waits (bounded) until `count` appends wait for the window's thread.
  bool WaitForPending(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (calls->PendingCount() < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(EditBoxHandle, AnEmptyHandleDropsEveryAppend) {
  const EditBoxHandle handle;
  EXPECT_TRUE(handle.IsEmpty());
  EXPECT_FALSE(handle.AppendAtEnd(std::string_view("line\r\n")));
  EXPECT_FALSE(handle.AppendAtEnd(std::u16string(u"line\r\n")));
}

TEST(EditBoxHandle, AppendsFromAnotherThreadRunOnTheWindowsThreadInUtf16) {
  struct Row {
    const char* name;
    std::string_view cp936;
    std::u16string_view utf16;
  };
  const Row rows[] = {
      {.name = "ascii with CR LF", .cp936 = "Stock:3\r\n", .utf16 = u"Stock:3\r\n"},
      {.name = "two-byte characters", .cp936 = "\xBF\xE2\xB4\xE6", .utf16 = u"库存"},
      {.name = "an invalid byte",
       .cp936 = "a\xFF"
                "b",
       .utf16 = u"a\uFFFDb"},
      {.name = "empty", .cp936 = "", .utf16 = u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingBox box;
    const EditBoxHandle handle = box.Handle();
    std::atomic<bool> returned{false};
    std::thread sender([&] {
      EXPECT_TRUE(handle.AppendAtEnd(row.cp936));
      returned = true;
    });
    ASSERT_TRUE(box.WaitForPending(1));
    EXPECT_FALSE(returned) << "the caller waits for the window's thread";
    box.calls->RunPending();
    sender.join();
    ASSERT_EQ(box.appended.size(), 1u);
    EXPECT_EQ(box.appended[0], row.utf16);
    EXPECT_EQ(box.appendedOn[0], std::this_thread::get_id());
  }
}

TEST(EditBoxHandle, AnAppendOnTheWindowsThreadRunsAtOnce) {
  RecordingBox box;
  EXPECT_TRUE(box.Handle().AppendAtEnd(std::u16string(u"now")));
  ASSERT_EQ(box.appended.size(), 1u);
  EXPECT_EQ(box.appended[0], u"now");
}

TEST(EditBoxHandle, AClosedQueueDropsWaitingAndLaterAppends) {
  RecordingBox box;
  const EditBoxHandle handle = box.Handle();
  std::thread waiting([&] { EXPECT_FALSE(handle.AppendAtEnd(std::string_view("waiting"))); });
  ASSERT_TRUE(box.WaitForPending(1));
  box.calls->Close();
  waiting.join();
  EXPECT_FALSE(handle.AppendAtEnd(std::string_view("later")));
  std::thread late([&] { EXPECT_FALSE(handle.AppendAtEnd(std::u16string(u"late"))); });
  late.join();
  EXPECT_TRUE(box.appended.empty());
}

}  // namespace
}  // namespace kelvaro::platform
