/*
 * Turns a failure recorded by the library into a message and, where possible, a command or check
 * to try next. describe_failure() first makes the controller's reason printable, then chooses the
 * wording by failure kind. For refusals it searches the reason for known phrases, since the
 * wording is all there is to tell one refusal from another.
 */
#include "failure_text.h"

#include <algorithm>
#include <cctype>

#include "session.h"

namespace zelto::cli {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F would be where char is signed.
std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// `phrase` must be in lower case, as the text it is compared with already is.
bool mentions(const std::string& lowered, const char* phrase) { return lowered.find(phrase) != std::string::npos; }

// Next steps for the refusals the controller words in a known way.
std::string refusal_hint(const std::string& reason, const std::string& arm, const Session& session) {
    // The first match wins, so order matters: "Arm disabled: emergency stop active" advises
    // releasing the stop, not enabling the arm. An unknown or empty reason gives no hint.
    const std::string text = lower_case(reason);
    // Without a known arm the suggested command shows the placeholder ARM for the user to fill in.
    const std::string arm_text = arm.empty() ? "ARM" : arm;
    if (mentions(text, "emergency stop")) {
        return "release it with: " + session.command_line("release-emergency-stop " + arm_text);
    }
    if (mentions(text, "not enabled") || mentions(text, "disabled")) {
        return "enable the arm with: " + session.command_line("enable " + arm_text);
    }
    if (mentions(text, "reach")) {
        return "the pose is beyond the arm's reach: try a pose nearer its base";
    }
    if (mentions(text, "limit")) {
        return "show the joint limits with: " + session.command_line("joint-limits get " + arm_text);
    }
    // The shortened "singularit" matches both "singularity" and "singularities".
    if (mentions(text, "inverse kinematics") || mentions(text, "singularit")) {
        return "the pose may be out of reach from here; try a nearer pose or a move-joint";
    }
    return "";
}

// Length of the valid UTF-8 character at `text[i]`, or 0.
size_t character_length(const std::string& text, size_t i) {
    // The lead byte gives the length. 0xC0 and 0xC1 could only begin overlong forms and 0xF5
    // upwards lies beyond Unicode, so these yield 0, as does a stray continuation byte.
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = byte < 0x80                   ? 1
                          : byte >= 0xC2 && byte < 0xE0 ? 2
                          : byte >= 0xE0 && byte < 0xF0 ? 3
                          : byte >= 0xF0 && byte < 0xF5 ? 4
                                                        : 0;
    // A character cut off by the end of the text counts as invalid, which also keeps the loop
    // below inside the string.
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// The controller's text as it can be shown: control characters (which
// could move the cursor or recolour the terminal) and bytes that are not
// UTF-8 (which would make the --json output unreadable) become '?'.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = character_length(text, i);
        const auto byte = static_cast<unsigned char>(text[i]);
        // Only one byte is skipped after a bad one, so the text after it survives: the bytes C3 41
        // become "?A". Newlines and tabs are replaced too, which keeps the reason on one line.
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            out += '?';
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace

FailureText describe_failure(const zelto_failure_t& failure, const std::string& arm, const Session& session) {
    // Cleaned once here, so that every message below is built from the printable form.
    const std::string reason = printable(failure.reason);
    const std::string kind = zelto_failure_kind_name(failure.kind);
    switch (failure.kind) {
        case ZELTO_FAILURE_REFUSED:
            return {reason.empty() ? "refused by the controller (it gave no reason)"
                                   : "refused by the controller: " + reason,
                    refusal_hint(reason, arm, session)};
        case ZELTO_FAILURE_TIMEOUT:
            return {kind + ": " + reason,
                    "no reply in time; is the controller at " + session.controller + " busy or stopped?"};
        case ZELTO_FAILURE_CONNECTION:
        case ZELTO_FAILURE_SEND:
            return {kind + ": " + reason, "check that the controller at " + session.controller + " is running"};
        case ZELTO_FAILURE_OUT_OF_LIMITS:
            // The library's own limit check names its kind directly, so this hint needs no phrase
            // search, unlike a limit refused by the controller.
            return {kind + ": " + reason, "show the joint limits with: " +
                                              session.command_line("joint-limits get " + (arm.empty() ? "ARM" : arm))};
        default:
            return {kind + ": " + reason, ""};
    }
}

}  // namespace zelto::cli
