/*
 * Keeps the initialisation count in a thread-local variable, so these functions need no lock and
 * one thread's calls leave every other thread's count alone.
 */
#include "platform/automation/apartment.h"

namespace kelvaro::platform {

namespace {

thread_local std::int32_t t_apartmentCount = 0;

}  // namespace

HResult CoInitialize(void* /*reserved*/) {
  ++t_apartmentCount;
  return t_apartmentCount == 1 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_apartmentCount > 0) {
    --t_apartmentCount;
  }
}

std::int32_t ApartmentInitCount() {
  return t_apartmentCount;
}

void ResetApartment() {
  t_apartmentCount = 0;
}

}  // namespace kelvaro::platform
