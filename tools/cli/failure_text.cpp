#include "failure_text.h"

#include <algorithm>
#include <cctype>

#include "session.h"

namespace zelto_cli {
namespace {

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool mentions(const std::string& lowered, const char* phrase) { return lowered.find(phrase) != std::string::npos; }

// Next steps for the refusals the controller words in a known way.
std::string refusal_hint(const std::string& reason, const std::string& arm, const Session& session) {
    const std::string text = lower_case(reason);
    const std::string arm_text = arm.empty() ? "ARM" : arm;
    if (mentions(text, "emergency stop")) {
        return "release it with: " + session.command_line("release " + arm_text);
    }
    if (mentions(text, "not enabled") || mentions(text, "disabled")) {
        return "enable the arm with: " + session.command_line("enable " + arm_text);
    }
    if (mentions(text, "limit")) {
        return "show the joint limits with: " + session.command_line("limits get " + arm_text);
    }
    if (mentions(text, "inverse kinematics") || mentions(text, "singularit")) {
        return "the pose may be out of reach from here; try a nearer pose or a movej";
    }
    return "";
}

}  // namespace

FailureText describe_failure(const zelto_failure_t& failure, const std::string& arm, const Session& session) {
    const std::string reason = failure.reason;
    const std::string kind = zelto_failure_kind_name(failure.kind);
    switch (failure.kind) {
    case ZELTO_FAILURE_REFUSED:
        return {reason.empty() ? "refused by the controller (it gave no reason)" : "refused by the controller: " + reason,
                refusal_hint(reason, arm, session)};
    case ZELTO_FAILURE_TIMEOUT:
        return {kind + ": " + reason,
                "no reply in time; is the controller at " + session.controller + " busy or stopped?"};
    case ZELTO_FAILURE_CONNECTION:
    case ZELTO_FAILURE_SEND:
        return {kind + ": " + reason, "check that the controller at " + session.controller + " is running"};
    case ZELTO_FAILURE_OUT_OF_LIMITS:
        return {kind + ": " + reason,
                "show the joint limits with: " + session.command_line("limits get " + (arm.empty() ? "ARM" : arm))};
    default:
        return {kind + ": " + reason, ""};
    }
}

}  // namespace zelto_cli
