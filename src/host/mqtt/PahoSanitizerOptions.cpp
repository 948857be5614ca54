// ThreadSanitizer settings for programs that use the Paho MQTT libraries.
//
// Paho's C and C++ libraries are not built with ThreadSanitizer, so their reference counting of
// tokens is invisible to it: a token whose last reference goes on Paho's own thread is freed
// there, and the free looks like a race with the release just before it on one of ours. The
// runtime is told to skip what interceptors see when they are called from such uninstrumented
// libraries; every access made by this project's code is still checked. Compiled into each
// program that talks to Paho (the host, and tests that use Paho clients); a program's own
// TSAN_OPTIONS still apply on top.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((weak, visibility("default"))) const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif
