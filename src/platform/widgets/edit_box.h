// EditBoxHandle: what other threads hold to append to an edit box of the window.
//
// The handle has no GUI types in it, so code below the shell can carry one. Every append is
// carried out on the window's thread while the caller waits, as one operation: the caret goes to
// the end of the text with nothing selected, is scrolled into view, and the text is inserted there
// without an undo record. A line thus always lands whole at the end of the box, whatever the user
// is doing with the caret meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/widgets/window_call_queue.h"

namespace kelvaro::platform {

class EditBoxHandle {
 public:
  // Runs on the window's thread with the text to append.
  using Appender = std::function<void(std::u16string_view text)>;

  EditBoxHandle() = default;  // an empty handle: appends are dropped
  EditBoxHandle(std::shared_ptr<WindowCallQueue> calls, Appender appender)
      : calls_(std::move(calls)), appender_(std::make_shared<Appender>(std::move(appender))) {}

  // Appends `text`, given in code page 936. True once it is in the box; false when it was dropped
  // because the handle is empty or the box is gone or closing.
  [[nodiscard]] bool AppendAtEnd(std::string_view cp936) const;
  // The same with UTF-16 text.
  [[nodiscard]] bool AppendAtEnd(std::u16string text) const;

  bool IsEmpty() const { return calls_ == nullptr; }

 private:
  std::shared_ptr<WindowCallQueue> calls_;
  std::shared_ptr<const Appender> appender_;
};

}  // namespace kelvaro::platform
