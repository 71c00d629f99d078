// Linked into the worker of sanitizer builds alone. LeakSanitizer's check at exit stops the threads
// with a tracer, and makes the process dumpable so that the tracer may attach: for that moment any
// process of the worker account could read the worker's memory and environment, the proxy password
// among them. The worker goes without the leak check; every other program keeps it.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() { return "detect_leaks=0"; }
