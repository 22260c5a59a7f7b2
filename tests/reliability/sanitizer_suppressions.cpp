// The sanitizers' suppressions for the reliability tests that run Qt in process, built in so that
// no environment variable is needed.
//
// ThreadSanitizer: Qt and GLib (Qt's event dispatcher) are not instrumented, so the sanitizer
// cannot see how their own threads hand memory to each other, and reports their allocations as
// races. Calls from them into the intercepted functions are left alone; the program's own code
// stays fully checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6XcbQpa.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n";
}

// LeakSanitizer: on an X display Qt talks to the session bus, and libdbus keeps a buffer of its
// own until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}
