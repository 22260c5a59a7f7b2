/*
 * Reports stock rising above zero.
 */
#include "check/restock_watch.h"

namespace kelvaro {

bool RestockWatch::Logged(const Text& stock) {
  // Leaves inStock_ alone: 3, empty, 5 reports only the 3.
  if (stock.empty()) {
    return false;
  }
  const bool up = ToInteger(stock) > 0;
  const bool restocked = up && !inStock_;
  inStock_ = up;
  return restocked;
}

}  // namespace kelvaro
