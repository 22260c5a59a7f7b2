// Reading the stock back from a log line, in the forms the log holds it.
#include "check/log_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {
namespace {

// Feeds a table of whole log lines through StockOfLogLine and compares each result with the stock
// text expected for it. Each row becomes a test of its own through the parameterised fixture, and
// the row's name becomes the test's suffix, so names must be unique and made of letters, digits or
// underscores. A separate test pins the marker's spelling, which the rows write out by hand.
struct LineCase {
  const char* name;
  std::string line;
  std::optional<std::string> stock;  // nothing: not a check's line
};

class StockOfLogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(StockOfLogLineTest, ReadsTheStockTextOrNothing) {
  const LineCase& row = GetParam();
  const std::optional<std::string_view> stock = StockOfLogLine(row.line);
  // An empty stock is still a value: "Stock:" must give "", not nothing. The assertion ends the
  // test on a mismatch, so row.stock is known to hold a value when it is dereferenced below.
  ASSERT_EQ(stock.has_value(), row.stock.has_value()) << row.line;
  if (stock) {
    EXPECT_EQ(std::string(*stock), *row.stock);
  }
}

// The stock starts after the first marker, so "a >>> Stock:b" comes back whole. At most one
// closing CR LF is dropped, and a CR or LF left over means nothing: "5\r\n\r\n" would leave
// "5\r\n".
INSTANTIATE_TEST_SUITE_P(
    Lines, StockOfLogLineTest,
    ::testing::Values(
        LineCase{"AsTheCheckWritesIt", "2026-1-22 12:34:56:123 >>> Stock:5\r\n", "5"},
        LineCase{"AsTheLogBoxShowsIt", "2026-1-22 12:34:56:123 >>> Stock:5", "5"},
        LineCase{"EmptyStock", "2026-1-22 12:34:56:123 >>> Stock:\r\n", ""},
        LineCase{"EmptyStockWithoutLineEnd", "2026-1-22 12:34:56:123 >>> Stock:", ""},
        LineCase{"NegativeTag", "2026-1-22 12:34:56:123 >>> Stock:-42\r\n", "-42"},
        LineCase{"TextStock", "2026-1-22 12:34:56:123 >>> Stock:null\r\n", "null"},
        LineCase{"StockHoldsTheMarker", "2026-1-22 12:34:56:123 >>> Stock:a >>> Stock:b\r\n",
                 "a >>> Stock:b"},
        LineCase{"StockEndsInSpaces", "2026-1-22 12:34:56:123 >>> Stock:7  \r\n", "7  "},
        LineCase{"OnlyTheMarker", " >>> Stock:3", "3"},
        LineCase{"NoMarker", "2026-1-22 12:34:56:123 Stock:5\r\n", std::nullopt},
        LineCase{"MarkerWithoutItsSpace", "2026-1-22 12:34:56:123>>> Stock:5\r\n", std::nullopt},
        LineCase{"Empty", "", std::nullopt}, LineCase{"LineEndOnly", "\r\n", std::nullopt},
        LineCase{"BareLineFeedAtTheEnd", "2026-1-22 12:34:56:123 >>> Stock:5\n", std::nullopt},
        LineCase{"BareCarriageReturnAtTheEnd", "2026-1-22 12:34:56:123 >>> Stock:5\r",
                 std::nullopt},
        LineCase{"TwoLines",
                 "2026-1-22 12:34:56:123 >>> Stock:5\r\n2026-1-22 12:34:56:623 >>> Stock:6\r\n",
                 std::nullopt},
        LineCase{"LineBreakInsideTheStock", "2026-1-22 12:34:56:123 >>> Stock:5\r\n6\r\n",
                 std::nullopt},
        LineCase{"LineEndTwice", "2026-1-22 12:34:56:123 >>> Stock:5\r\n\r\n", std::nullopt}),
    [](const ::testing::TestParamInfo<LineCase>& row) { return std::string(row.param.name); });

// The check writes exactly the marker the parser looks for.
TEST(StockMarker, IsTheLinesOwnSpelling) {
  // The leading space belongs to the marker, which is why "123>>> Stock:5" above yields nothing.
  EXPECT_EQ(kStockMarker, " >>> Stock:");
}

}  // namespace
}  // namespace kelvaro
