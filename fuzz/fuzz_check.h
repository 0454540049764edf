// Invariant checks for the fuzz targets: unlike assert() they stay active in
// optimised builds, and a failure aborts so that libFuzzer keeps the input.
#ifndef ZELTO_FUZZ_CHECK_H
#define ZELTO_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// A text the library handed out: zero-terminated within `bound` bytes.
inline void check_text(const char* text, size_t bound) {
    if (text != nullptr) FUZZ_CHECK(std::strlen(text) <= bound);
}

// A fixed-size text field: zero-terminated inside the field.
template <size_t N>
void check_field(const char (&field)[N]) {
    FUZZ_CHECK(std::memchr(field, '\0', N) != nullptr);
}

#endif
