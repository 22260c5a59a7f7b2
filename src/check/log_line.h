// The form of the line a check writes into the log: "<date> <time>:<ms> >>> Stock:<stock>" and
// CR LF. The log box shows it without the CR LF. Tests and load tools read the stock back here,
// so that the form lives in one place.
#pragma once

#include <optional>
#include <string_view>

namespace kelvaro {

// What stands between a line's time stamp and its stock text.
inline constexpr std::string_view kStockMarker = " >>> Stock:";

// The stock text of one log line, with its CR LF or with no line end at all; nothing when it is
// not a check's line (no marker, or a line break anywhere but at its end). The view points into
// `line`. The stock text is the exchange's and may hold anything, the marker too: the first
// marker is the check's own.
[[nodiscard]] std::optional<std::string_view> StockOfLogLine(std::string_view line);

}  // namespace kelvaro
