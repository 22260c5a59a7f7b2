#include "shell/program_document.h"

#include <memory>

#include "json/json_document.h"

namespace kelvaro {

namespace {
std::unique_ptr<JsonDocument>& Holder() {
  static std::unique_ptr<JsonDocument> document;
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
  static std::mutex lock;
  return lock;
}

}  // namespace kelvaro
