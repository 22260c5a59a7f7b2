// When a restock deserves a notice: the stock texts of the logged checks, one after another.
#include "check/restock_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvaro {
namespace {

TEST(RestockWatchTest, NoticesEachTimeTheStockComesUp) {
  struct Row {
    const char* name;
    std::vector<const char*> stocks;  // in the order of the lines
    std::vector<int> notices;         // the positions that deserve one
  };
  const Row rows[] = {
      {.name = "up at the first check", .stocks = {"3", "3", "3"}, .notices = {0}},
      {.name = "up after none", .stocks = {"0", "0", "5", "5"}, .notices = {2}},
      {.name = "never up", .stocks = {"0", "-3", "null", "0", "0.9"}, .notices = {}},
      {.name = "up, down, up again", .stocks = {"0", "3", "0", "7", "7"}, .notices = {1, 3}},
      {.name = "the figure changing while up", .stocks = {"3", "1", "12"}, .notices = {0}},
      {.name = "down by null", .stocks = {"3", "null", "3"}, .notices = {0, 2}},
      {.name = "down by a negative figure", .stocks = {"3", "-1", "3"}, .notices = {0, 2}},
      // A check that got no answer knows nothing of the stock.
      {.name = "a failed check while up", .stocks = {"3", "", "", "3"}, .notices = {0}},
      {.name = "a failed check while down", .stocks = {"0", "", "4"}, .notices = {2}},
      {.name = "only failed checks", .stocks = {"", "", ""}, .notices = {}},
      {.name = "a figure as the alarm reads it",
       .stocks = {"0", "2.7", "0", "2.0e-1"},
       .notices = {1, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestockWatch watch;
    std::vector<int> notices;
    for (std::size_t i = 0; i < row.stocks.size(); ++i) {
      if (watch.Logged(Text(row.stocks[i]))) {
        notices.push_back(static_cast<int>(i));
      }
    }
    EXPECT_EQ(notices, row.notices);
  }
}

}  // namespace
}  // namespace kelvaro
