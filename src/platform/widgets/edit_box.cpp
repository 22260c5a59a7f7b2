#include "platform/widgets/edit_box.h"

#include "platform/codepage/codepage.h"

namespace kelvaro::platform {

bool EditBoxHandle::AppendAtEnd(std::string_view cp936) const {
  if (IsEmpty()) {
    return false;
  }
  // Converted here, on the caller's thread, so the window's thread only inserts.
  return AppendAtEnd(Cp936ToUtf16(cp936));
}

bool EditBoxHandle::AppendAtEnd(std::u16string text) const {
  if (IsEmpty()) {
    return false;
  }
  return calls_->Send([appender = appender_, &text] { (*appender)(text); });
}

}  // namespace kelvaro::platform
