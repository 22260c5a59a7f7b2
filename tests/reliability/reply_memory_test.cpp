// What one check costs in memory for a large valid reply: the process's peak resident memory while
// the check runs, above what it held before, over the reply's size. The reply goes through the
// whole check (request object, WebRequest, the reply text, the shared document on the real script
// control), and once more without the document, which shows what the way up to the reply text
// costs by itself. The exchange is the demo exchange in a child process, so that its copies of
// the reply do not count.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/check_harness.h"
#include "common/child_process.h"
#include "common/process_figures.h"

namespace kelvaro {
namespace {

using test::CheckHarness;
using test::DemoExchange;
using test::kSanitized;
using test::PeakResidentKiB;
using test::ResidentKiB;
using test::StockOf;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Starts the peak resident memory (VmHWM) afresh at what the process holds now.
bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

struct ReplySize {
  const char* name;
  std::size_t bytes;          // the reply body, a JSON object with a stock of 0 and padding
  std::int32_t checkCap = 0;  // the check's reply cap; 0: large enough for the reply
  bool parsed = true;         // false: the check has no document and stops at the reply text
  double bound = 12;          // peak over reply; shows that the reply is not copied on and on
};

void PrintTo(const ReplySize& row, std::ostream* out) {
  *out << row.name;
}

class ReplyMemoryTest : public ::testing::TestWithParam<ReplySize> {
 protected:
  void SetUp() override {
    // Large blocks are mapped and given back when freed, whatever was freed before: otherwise
    // glibc raises its mapping threshold after the first large free and keeps later blocks in
    // the heap, and what a check held before would blur what it needs.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    directory_ = std::filesystem::temp_directory_path() /
                 ("kelvaro-reply-memory-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // A demo exchange answering every check with `body`.
  bool StartExchange(DemoExchange& exchange, const std::string& body) {
    const std::filesystem::path file = directory_ / "body.json";
    std::ofstream(file, std::ios::binary) << body;
    return exchange.Start({"--body-file", file.string()});
  }

  std::filesystem::path directory_;
};

TEST_P(ReplyMemoryTest, ACheckCostsASmallMultipleOfItsReply) {
  const ReplySize& row = GetParam();
  std::string body = R"({"invent":0,"pad":")";
  body.append(row.bytes - body.size() - 2, 'a');
  body += "\"}";
  DemoExchange exchange;
  ASSERT_TRUE(StartExchange(exchange, body));
  CheckHarness checks;
  checks.PointAt(exchange.Centre(),
                 row.checkCap > 0 ? row.checkCap : static_cast<std::int32_t>(row.bytes),
                 row.parsed);

  // The first check makes the request object, the connection and the script controls; the
  // second is measured.
  checks.RunCheck();
  malloc_trim(0);
  const long before = ResidentKiB();
  ASSERT_TRUE(ResetPeakResident());
  checks.RunCheck();
  const long peak = PeakResidentKiB();
  const double perReplyByte =
      static_cast<double>(peak - before) * 1024.0 / static_cast<double>(row.bytes);
  std::printf(
      "figures: reply=%s reply_mib=%.1f rss_before_kib=%ld peak_kib=%ld "
      "peak_over_reply=%.2f\n",
      row.name, static_cast<double>(row.bytes) / kMiB, before, peak, perReplyByte);
  RecordProperty("peak_over_reply_percent", static_cast<int>(perReplyByte * 100));

  const std::vector<std::string> lines = checks.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string expected = row.checkCap > 0 || !row.parsed ? "" : "0";
  EXPECT_EQ(StockOf(lines[0]), expected);
  EXPECT_EQ(StockOf(lines[1]), expected);
  if (!kSanitized) {
    EXPECT_LT(perReplyByte, row.bound);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyMemoryTest,
    ::testing::Values(
        ReplySize{.name = "4MiB", .bytes = 4 * kMiB},
        ReplySize{.name = "16MiB", .bytes = 16 * kMiB - 64},
        ReplySize{.name = "16MiBUpToTheText", .bytes = 16 * kMiB - 64, .parsed = false, .bound = 3},
        ReplySize{.name = "16MiBOverTheChecksCap",
                  .bytes = 16 * kMiB - 64,
                  .checkCap = kInventoryReplyCap,
                  .bound = 1}),
    [](const ::testing::TestParamInfo<ReplySize>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kelvaro
