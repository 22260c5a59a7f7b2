// The real HTTP request object, registered wrapped so that a thread knows when its last request
// object was made and when its last Send began and returned (the reply arrived). Nothing else
// changes: every call goes straight to the real object.
#pragma once

#include "bench_support.h"

namespace kelvaro::bench {

struct SendTimes {
  Clock::time_point created;  // the request object, at the start of a check
  Clock::time_point begin;
  Clock::time_point end;
  bool valid = false;  // a Send has returned on this thread
};

// This thread's last request.
SendTimes& LastSend();

// Registers the real class, then the wrapped one in its place under the same identifier.
void RegisterTimedHttpRequestClass();

}  // namespace kelvaro::bench
