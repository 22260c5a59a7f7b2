// The header block a web request sends and the lines it hands to the request object, worked out
// from the caller's text, the URL and the method alone; and the few last ones kept for the
// process, since every check sends the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.h"

namespace kelvaro {

struct HeaderInputs {
  std::string_view callers{};  // the caller's header text (empty when none was given)
  std::string_view url{};
  bool post = false;  // the method is POST (only POST gets the content type)
  bool addDefaults = true;
  bool normalize = true;

  friend bool operator==(const HeaderInputs&, const HeaderInputs&) = default;
};

struct PreparedHeaders {
  // Where a name or a value lies in `text`.
  struct Span {
    std::size_t at = 0, size = 0;
  };
  struct Line {
    Span name, value;
  };

  Text text;  // the completed, normalised block, as written back to the caller
  // The (name, value) pairs handed to SetRequestHeader, in order: the block's lines without the
  // empty ones and "Connection: keep-alive"; a block without a line break is one pair however it
  // reads (a line without a colon gives an empty name, which the object refuses).
  std::vector<Line> lines;

  std::string_view Name(const Line& line) const { return Piece(line.name); }
  std::string_view Value(const Line& line) const { return Piece(line.value); }

 private:
  std::string_view Piece(Span span) const { return text.view().substr(span.at, span.size); }
};

// Works the block and its lines out from nothing but the inputs.
std::shared_ptr<const PreparedHeaders> PrepareHeaders(const HeaderInputs& inputs);

// The last few blocks of short inputs, keyed by the inputs' exact bytes and flags. Safe to use
// from any thread.
class KeptHeaders {
 public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMaxInputBytes = 4096;  // caller's text and URL together

  // The kept block of these inputs, or null.
  std::shared_ptr<const PreparedHeaders> Find(const HeaderInputs& inputs);
  // Keeps the block (in place of the oldest one) unless the inputs are longer than the cap.
  void Keep(const HeaderInputs& inputs, std::shared_ptr<const PreparedHeaders> prepared);

 private:
  struct Entry {
    std::string callers, url;
    bool post = false, addDefaults = false, normalize = false;
    std::shared_ptr<const PreparedHeaders> prepared;  // null: unused
  };
  std::mutex mutex_;
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

// PrepareHeaders, answered from a process-wide KeptHeaders where it can be.
std::shared_ptr<const PreparedHeaders> PrepareHeadersKept(const HeaderInputs& inputs);

}  // namespace kelvaro
