// The program-wide document "da" that every check loads its reply into.
#pragma once

#include <mutex>

namespace kelvaro {

class JsonDocument;

// Constructs the program-wide document (named "da", initialised) on the calling thread.
void CreateProgramDocument();
// Destroys it on the calling thread; afterwards ProgramDocument() is null.
void DestroyProgramDocument();

// The program-wide reference: valid from the end of start-up to exit.
JsonDocument* ProgramDocument();
// Held by a check across loading a reply into the document and reading the stock out of it.
std::mutex& ProgramDocumentLock();

}  // namespace kelvaro
