// The sanitizers' suppressions for the programs that run Qt (the GUI tests, the reliability tests
// that run the program's session in process, and the program's test build), built in so that no
// environment variable is needed. Outside sanitizer builds nothing calls these functions.

// ThreadSanitizer: the Qt libraries are not instrumented, so the sanitizer cannot see how Qt's own
// worker threads (image conversion in its thread pool, for one) hand memory to each other, and
// reports Qt's allocations in them as races. Calls that Qt makes into the intercepted functions
// are left alone; the program's own code stays fully checked. On an X display (the whole-program
// tests run the program under Xvfb) Qt's XCB plugin, libxcb and GLib, under Qt's event
// dispatcher, hand memory and file descriptors between their threads in the same unseen way, and
// libX11 destroys its display lock while holding it when the connection closes at exit. Qt D-Bus
// and libdbus under it (the desktop notifications) share their connections with Qt's own bus
// thread the same way. OpenSSL (under libcurl, and in the tests' TLS server) shares its
// reference-counted objects between the connections of several threads, TLS sessions taken up
// again among them, and frees them when the last reference goes: the counts are atomics the
// sanitizer cannot see, so it reports the free of a session's data in one connection's thread as
// racing with its copy in another's.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6DBus.so.6\n"
         "called_from_lib:libdbus-1.so.3\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6XcbQpa.so.6\n"
         "called_from_lib:libxcb.so.1\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libcrypto.so.3\n"
         "called_from_lib:libssl.so.3\n"
         "mutex:libX11.so.6\n";
}

// LeakSanitizer: on an X display Qt talks to the session bus, and libdbus keeps a buffer of its
// own until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}
