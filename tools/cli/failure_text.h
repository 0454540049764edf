// How zelto-cli words a failed call: its kind and reason as the library
// recorded them, and a next step where one is known to help.
#ifndef ZELTO_TOOLS_CLI_FAILURE_TEXT_H
#define ZELTO_TOOLS_CLI_FAILURE_TEXT_H

#include <string>

#include "zelto_failure.h"

namespace zelto::cli {

class Session;

struct FailureText {
    std::string message;  // "refused by the controller: Emergency stop is active"
    std::string hint;     // "release it with: zelto-cli release-emergency-stop left", or ""
};

// `arm` is the arm the failed call addressed ("" when none).
FailureText describe_failure(const zelto_failure_t& failure, const std::string& arm, const Session& session);

}  // namespace zelto::cli

#endif
