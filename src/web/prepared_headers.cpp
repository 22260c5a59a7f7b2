#include "web/prepared_headers.h"

#include <utility>

#include "web/header_helpers.h"

namespace kelvaro {
namespace {

// The default lines in the order they are added, each added when its probe occurs nowhere (in
// any case) in the header text as completed so far; the Referer's line is the URL's.
constexpr std::size_t kDefaultCount = 5;
constexpr std::size_t kRefererRow = 1;
constexpr std::size_t kContentTypeRow = 4;  // for POST only

// The text so far is the caller's text and the lines added before it, joined by CR LF. No probe
// holds a line break or a byte of 0x80 or above, and each added line begins at a character
// start, so a probe occurs in the joined text exactly when it occurs in one of the pieces: they
// are searched one by one, the caller's text and the URL's line for each request, the fixed
// lines once for the process.
Text AddDefaultHeaders(const Text& callers, const Text& url, bool post) {
  // Never destroyed, like the other constants here: checks may run while exit() does.
  static const std::array<Text, kDefaultCount>& kProbes = *new std::array<Text, kDefaultCount>{
      Text("Accept:"), Text("Referer:"), Text("Accept-Language:"), Text("User-Agent:"),
      Text("Content-Type:")};
  static const std::array<Text, kDefaultCount>& kLines = *new std::array<Text, kDefaultCount>{
      Text("Accept: */*"), Text(), Text("Accept-Language: zh-cn"),
      Text("User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"),
      Text("Content-Type: application/x-www-form-urlencoded")};
  // kFixedHolds[j][k]: the fixed line j holds probe k.
  static const auto kFixedHolds = [] {
    std::array<std::array<bool, kDefaultCount>, kDefaultCount> holds{};
    for (std::size_t j = 0; j < kDefaultCount; ++j) {
      for (std::size_t k = 0; k < kDefaultCount; ++k) {
        holds[j][k] = j != kRefererRow && FindText(kLines[j], kProbes[k], std::nullopt, true) != -1;
      }
    }
    return holds;
  }();
  const std::size_t rows = post ? kContentTypeRow + 1 : kContentTypeRow;
  Text referer;
  std::array<bool, kDefaultCount> added{};
  std::string completed = callers.bytes();
  for (std::size_t k = 0; k < rows; ++k) {
    bool found = FindText(callers, kProbes[k], std::nullopt, true) != -1;
    for (std::size_t j = 0; j < k && !found; ++j) {
      if (added[j]) {
        found = j == kRefererRow ? FindText(referer, kProbes[k], std::nullopt, true) != -1
                                 : kFixedHolds[j][k];
      }
    }
    if (found) {
      continue;
    }
    added[k] = true;
    if (k == kRefererRow) {
      referer = ConcatText({"Referer: ", url});
    }
    completed += "\r\n";
    completed += (k == kRefererRow ? referer : kLines[k]).bytes();
  }
  return Text(std::move(completed));
}

PreparedHeaders::Span SpanIn(std::string_view block, std::string_view piece) {
  return {static_cast<std::size_t>(piece.data() - block.data()), piece.size()};
}

}  // namespace

std::shared_ptr<const PreparedHeaders> PrepareHeaders(const HeaderInputs& inputs) {
  auto prepared = std::make_shared<PreparedHeaders>();
  Text headers{inputs.callers};
  if (inputs.addDefaults) {
    headers = AddDefaultHeaders(headers, Text(inputs.url), inputs.post);
  }
  if (inputs.normalize) {
    headers = NormalizeHeaderNames(headers);
  }
  prepared->text = std::move(headers);
  // The spans are taken from the text where it now lies, and the object is not moved again.
  const std::string_view block = prepared->text.view();
  auto add = [&](std::string_view name, std::string_view value) {
    prepared->lines.push_back({SpanIn(block, name), SpanIn(block, value)});
  };
  auto take = [&](std::string_view line, std::string_view name, std::string_view value) {
    // A piece that is empty may lie anywhere; it is kept at the start of its line.
    add(name.empty() ? line.substr(0, 0) : name, value.empty() ? line.substr(0, 0) : value);
  };
  if (FindText(prepared->text, Text("\r\n")) == -1) {
    take(block, HeaderNameIn(block), HeaderValueIn(block));
    return prepared;
  }
  ForEachHeaderLine(block, [&](std::string_view line) {
    if (line.empty()) {
      return;
    }
    const std::string_view name = HeaderNameIn(line);
    const std::string_view value = HeaderValueIn(line);
    if (name == "Connection" && value == "keep-alive") {
      return;
    }
    take(line, name, value);
  });
  return prepared;
}

std::shared_ptr<const PreparedHeaders> KeptHeaders::Find(const HeaderInputs& inputs) {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.prepared && e.post == inputs.post && e.addDefaults == inputs.addDefaults &&
        e.normalize == inputs.normalize && e.url == inputs.url && e.callers == inputs.callers) {
      return e.prepared;
    }
  }
  return nullptr;
}

void KeptHeaders::Keep(const HeaderInputs& inputs,
                       std::shared_ptr<const PreparedHeaders> prepared) {
  if (inputs.callers.size() + inputs.url.size() > kMaxInputBytes || !prepared) {
    return;
  }
  std::lock_guard lock(mutex_);
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % kEntries;
  e.callers.assign(inputs.callers);
  e.url.assign(inputs.url);
  e.post = inputs.post;
  e.addDefaults = inputs.addDefaults;
  e.normalize = inputs.normalize;
  e.prepared = std::move(prepared);
}

std::shared_ptr<const PreparedHeaders> PrepareHeadersKept(const HeaderInputs& inputs) {
  static KeptHeaders& kept = *new KeptHeaders;  // never destroyed: checks may run during exit
  if (std::shared_ptr<const PreparedHeaders> found = kept.Find(inputs)) {
    return found;
  }
  std::shared_ptr<const PreparedHeaders> prepared = PrepareHeaders(inputs);
  kept.Keep(inputs, prepared);
  return prepared;
}

}  // namespace kelvaro
