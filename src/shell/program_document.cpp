#include "shell/program_document.h"

#include <memory>

#include "json/json_document.h"

namespace kelvaro {

namespace {
// The holder and the lock are never destroyed: a process ended by exit() from under the window
// (the GUI library does so when the display goes away) runs the destructors of statics while
// checks may still hold the lock and read the document.
std::unique_ptr<JsonDocument>& Holder() {
  static std::unique_ptr<JsonDocument>& document = *new std::unique_ptr<JsonDocument>;
  return document;
}
}  // namespace

void CreateProgramDocument() {
  Holder() = std::make_unique<JsonDocument>();
}

void DestroyProgramDocument() {
  // Exit destroys the document only once no check runs; the lock still orders it after the last
  // check's use.
  std::lock_guard lock(ProgramDocumentLock());
  Holder().reset();
}

JsonDocument* ProgramDocument() {
  return Holder().get();
}

std::mutex& ProgramDocumentLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

}  // namespace kelvaro
