#pragma once

// For a test program built with AddressSanitizer (w4_asan_test in this
// directory's CMakeLists.txt); included by its one source file.
//
// pjlib keeps one TLS session of OpenSSL's for good, the first time a TLS
// socket is made (scripts/lsan-suppressions.txt says why): the program is
// checked with the suppressions the sanitizer runs use, and allocations are
// unwound in full, since OpenSSL's frames have no frame pointers to follow.

extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_options()
{
    return "suppressions=" W4_TEST_SOURCE_DIR "/scripts/lsan-suppressions.txt:print_suppressions=0";
}
