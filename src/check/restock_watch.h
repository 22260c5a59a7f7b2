// When a restock deserves a notice: once when the stock comes up, not for every check that
// finds it up.
#pragma once

#include "support/text.h"

namespace kelvaro {

// Follows the stock that the checks logged, in the order their lines went into the log.
class RestockWatch {
 public:
  // The stock text of the next logged check. True when this check is the first to find stock
  // (a stock number above zero, the alarm's rule) since the program started or since a check
  // found none. Only an answer counts as none: a check that got no stock text at all (no reply,
  // no JSON, no "invent") knows nothing of the stock and changes nothing.
  [[nodiscard]] bool Logged(const Text& stock);

  bool InStock() const { return inStock_; }

 private:
  bool inStock_ = false;
};

}  // namespace kelvaro
