/*
 * Cuts a log line down to its stock text.
 */
#include "check/log_line.h"

namespace kelvaro {

std::optional<std::string_view> StockOfLogLine(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  }
  const std::size_t at = line.find(kStockMarker);
  // One CR LF is already gone, so even a lone trailing LF rejects the line.
  if (at == std::string_view::npos || line.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return line.substr(at + kStockMarker.size());
}

}  // namespace kelvaro
