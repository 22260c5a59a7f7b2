// Apartments: each thread's count of initialisations of the automation layer. Objects can only be
// created on a thread whose count is above zero; ApartmentScope holds one for a scope.
#pragma once

#include <cstdint>

#include "platform/automation/hresult.h"

namespace kelvaro::platform {

// Each thread keeps a count of its initialisations. The first CoInitialize on a thread gives
// S_OK, nested ones S_FALSE; CoUninitialize takes one back (an unmatched one does nothing).
// Objects can only be created on a thread whose count is above zero.
HResult CoInitialize(void* reserved = nullptr);
void CoUninitialize();
std::int32_t ApartmentInitCount();  // this thread's count

// Keeps the calling thread's apartment initialised for as long as it lives and takes that
// initialisation back at its end, so that the thread's count is where it was before. Objects made
// under it must be declared after it, so that they are released while the apartment still stands.
// Scopes nest.
class ApartmentScope {
 public:
  ApartmentScope() : initialised_(Succeeded(CoInitialize(nullptr))) {}
  ~ApartmentScope() {
    if (initialised_) {
      CoUninitialize();
    }
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  bool initialised_;
};

// Sets the calling thread's count back to 0, as the thread's end would. For EndRoutine (see
// message_queue.h), when a routine ends on a thread that goes on.
void ResetApartment();

}  // namespace kelvaro::platform
