// Small helpers for tests of functions that hand out allocated texts.
#ifndef ZELTO_TESTS_OWNED_TEXT_H
#define ZELTO_TESTS_OWNED_TEXT_H

#include <cstdlib>
#include <string>

#include "zelto_api.h"

namespace zelto::testing {

// Takes ownership of a text the library handed out and returns it as a
// string; "<null>" for a null text.
inline std::string take(char* text) {
    std::string result = text != nullptr ? text : "<null>";
    std::free(text);
    return result;
}

// Arm selectors other than 0 and 1, as C callers may pass them.
inline zelto_arm_t arm_value(int value) { return static_cast<zelto_arm_t>(value); }

}  // namespace zelto::testing

#endif
