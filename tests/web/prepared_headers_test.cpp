#include "web/prepared_headers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text_printers.h"

namespace kelvaro {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs PairsOf(const PreparedHeaders& prepared) {
  Pairs pairs;
  for (const PreparedHeaders::Line& line : prepared.lines) {
    pairs.emplace_back(prepared.Name(line), prepared.Value(line));
  }
  return pairs;
}

const std::string kUrl = "http://127.0.0.1:1/exchangecenter/orderCheckInventory.jhtml";
const std::string kUserAgent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

TEST(PreparedHeadersTest, BlockAndLinesFromTheInputs) {
  struct Case {
    const char* name;
    HeaderInputs inputs;
    std::string text;
    Pairs pairs;
  };
  const Case cases[] = {
      {"the inventory check",
       {.url = kUrl, .post = true},
       "Accept: */*\r\nReferer: " + kUrl + "\r\nAccept-Language: zh-cn\r\nUser-Agent: " +
           kUserAgent + "\r\nContent-Type: application/x-www-form-urlencoded",
       {{"Accept", "*/*"},
        {"Referer", kUrl},
        {"Accept-Language", "zh-cn"},
        {"User-Agent", kUserAgent},
        {"Content-Type", "application/x-www-form-urlencoded"}}},
      {"caller's lines, keep-alive, an empty line and one without a colon",
       {.callers = "x-my-id:  7 \r\nConnection: keep-alive\r\n\r\nno colon\r\naccept: a",
        .url = kUrl},
       "X-My-Id:  7 \r\nConnection: keep-alive\r\nAccept: a\r\nReferer: " + kUrl +
           "\r\nAccept-Language: zh-cn\r\nUser-Agent: " + kUserAgent,
       {{"X-My-Id", "7"},
        {"Accept", "a"},
        {"Referer", kUrl},
        {"Accept-Language", "zh-cn"},
        {"User-Agent", kUserAgent}}},
      {"one line without a line break, nothing added",
       {.callers = "connection: keep-alive", .url = kUrl, .addDefaults = false},
       "Connection: keep-alive",
       {{"Connection", "keep-alive"}}},
      {"no colon and no line break: one pair with an empty name",
       {.callers = "no colon", .url = kUrl, .addDefaults = false, .normalize = false},
       "no colon",
       {{"", ""}}},
      {"nothing at all", {.url = kUrl, .addDefaults = false}, "", {{"", ""}}},
      {"not normalised: the leading line break stays, its empty line sets nothing",
       {.url = kUrl, .post = true, .normalize = false},
       "\r\nAccept: */*\r\nReferer: " + kUrl + "\r\nAccept-Language: zh-cn\r\nUser-Agent: " +
           kUserAgent + "\r\nContent-Type: application/x-www-form-urlencoded",
       {{"Accept", "*/*"},
        {"Referer", kUrl},
        {"Accept-Language", "zh-cn"},
        {"User-Agent", kUserAgent},
        {"Content-Type", "application/x-www-form-urlencoded"}}},
      {"a line break inside a two-byte character is none",
       {.callers = "a: \x81\r\nb: 1", .url = kUrl, .addDefaults = false},
       "A: \x81\r\nb: 1",
       {{"A", "\x81\r\nb: 1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<const PreparedHeaders> prepared = PrepareHeaders(c.inputs);
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->text, Text(c.text));
    EXPECT_EQ(PairsOf(*prepared), c.pairs);
    // Kept or not, the same answer.
    EXPECT_EQ(PrepareHeadersKept(c.inputs)->text, prepared->text);
    EXPECT_EQ(PairsOf(*PrepareHeadersKept(c.inputs)), c.pairs);
  }
}

TEST(PreparedHeadersTest, KeepsTheLastFewByEveryInput) {
  KeptHeaders kept;
  const HeaderInputs base{.callers = "a: 1", .url = kUrl, .post = true};
  const auto prepared = PrepareHeaders(base);
  EXPECT_EQ(kept.Find(base), nullptr);
  kept.Keep(base, prepared);
  EXPECT_EQ(kept.Find(base), prepared);

  // Every input is part of the key.
  HeaderInputs other = base;
  other.callers = "a: 2";
  EXPECT_EQ(kept.Find(other), nullptr);
  other = base;
  other.url = kUrl + "x";
  EXPECT_EQ(kept.Find(other), nullptr);
  for (bool HeaderInputs::*flag :
       {&HeaderInputs::post, &HeaderInputs::addDefaults, &HeaderInputs::normalize}) {
    other = base;
    other.*flag = !(other.*flag);
    EXPECT_EQ(kept.Find(other), nullptr);
  }

  // One more than it holds: the oldest goes.
  std::vector<std::string> callers;
  for (std::size_t i = 0; i < KeptHeaders::kEntries; ++i) {
    callers.push_back("b: " + std::to_string(i));
  }
  for (const std::string& text : callers) {
    const HeaderInputs inputs{.callers = text, .url = kUrl};
    kept.Keep(inputs, PrepareHeaders(inputs));
  }
  EXPECT_EQ(kept.Find(base), nullptr);
  for (std::size_t i = 0; i < callers.size(); ++i) {
    const auto found = kept.Find({.callers = callers[i], .url = kUrl});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(PairsOf(*found).front(), std::make_pair(std::string("B"), std::to_string(i)));
  }
}

TEST(PreparedHeadersTest, LongInputsAreNotKept) {
  KeptHeaders kept;
  const std::string longest(KeptHeaders::kMaxInputBytes - kUrl.size(), 'v');
  const std::string callers = "x: " + longest.substr(3);
  const HeaderInputs atCap{.callers = callers, .url = kUrl, .addDefaults = false};
  kept.Keep(atCap, PrepareHeaders(atCap));
  EXPECT_NE(kept.Find(atCap), nullptr);
  const std::string over = callers + "v";
  const HeaderInputs overCap{.callers = over, .url = kUrl, .addDefaults = false};
  kept.Keep(overCap, PrepareHeaders(overCap));
  EXPECT_EQ(kept.Find(overCap), nullptr);
}

}  // namespace
}  // namespace kelvaro
