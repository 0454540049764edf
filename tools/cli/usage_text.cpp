/*
 * Rewords what CLI11 shows about argument counts and checks controller addresses. usage_error_text
 * takes CLI11's message apart with read_count_error, then looks the option up through
 * parsed_option to learn which counts it really accepts. Messages that do not have the count form
 * pass through unchanged.
 */
#include "usage_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zelto::cli {
namespace {

class UsageFormatter : public CLI::Formatter {
public:
    std::string make_option_usage(const CLI::Option* opt) const override {
        const int min = opt->get_expected_min();
        const int max = opt->get_expected_max();
        // Only a bounded range with two different ends gets the special form; everything else,
        // including options without an upper limit, is left to CLI11. Optional ones are bracketed,
        // as in "[POSE(3 or 6x)]".
        if (min > 0 && min < max && max < CLI::detail::expected_max_vector_size) {
            const std::string text =
                make_option_name(opt, true) + "(" + std::to_string(min) + " or " + std::to_string(max) + "x)";
            return opt->get_required() ? text : "[" + text + "]";
        }
        return CLI::Formatter::make_option_usage(opt);
    }
};

// The option named `name` in the deepest command that was parsed.
const CLI::Option* parsed_option(const CLI::App& app, const std::string& name) {
    // Goes down through the first parsed subcommand at each level, then back up through the
    // parents, so an option of an outer command is found too.
    const CLI::App* command = &app;
    while (!command->get_subcommands().empty()) {
        command = command->get_subcommands().front();
    }
    for (; command != nullptr; command = command->get_parent()) {
        if (const CLI::Option* option = command->get_option_no_throw(name)) {
            return option;
        }
    }
    return nullptr;
}

// CLI11's count error, "<name>: At Most|least <n> required but received <m>".
// Read by hand: <regex> trips a false uninitialised-use warning of GCC 12
// in the sanitizer builds.
struct CountError {
    std::string name;
    bool at_most = false;
    std::string required;
    std::string received;
};

bool all_digits(const std::string& text) {
    // all_of is true for an empty string, hence the separate test. The unsigned char parameter
    // matters because isdigit is undefined for negative values.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool read_count_error(const std::string& text, CountError& out) {
    static const char* const kKinds[] = {": At Most ", ": At least "};
    static const std::string kMiddle = " required but received ";
    for (const char* kind : kKinds) {
        const size_t at = text.find(kind);
        // A match at position 0 would leave the option's name empty.
        if (at == std::string::npos || at == 0) continue;
        const std::string rest = text.substr(at + std::strlen(kind));
        const size_t middle = rest.find(kMiddle);
        if (middle == std::string::npos) return false;
        out.name = text.substr(0, at);
        // Comparing pointers is enough here, as `kind` is itself taken from kKinds.
        out.at_most = kind == kKinds[0];
        out.required = rest.substr(0, middle);
        out.received = rest.substr(middle + kMiddle.size());
        // `out` is already filled when this returns false, so callers may use it only on true.
        return all_digits(out.required) && all_digits(out.received);
    }
    return false;
}

}  // namespace

CLI::Validator ipv4_address_check() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            in_addr address{};
            // inet_pton returns 1 only when the whole text is a valid address; host names fail.
            if (inet_pton(AF_INET, value.c_str(), &address) == 1) {
                return {};
            }
            return "'" + value + "' is not a valid controller address: give an IPv4 address such as 192.168.1.10";
        },
        "IPv4", "IPv4 address");
}

std::shared_ptr<CLI::Formatter> usage_formatter() { return std::make_shared<UsageFormatter>(); }

std::string usage_error_text(const CLI::App& app, const CLI::Error& error) {
    std::string text = error.what();
    CountError count;
    if (!read_count_error(text, count)) {
        return text;
    }
    const std::string& name = count.name;
    const std::string& got = count.received;
    std::string expected = count.required + " values";
    if (const CLI::Option* option = parsed_option(app, name)) {
        const int min = option->get_expected_min();
        const int max = option->get_expected_max();
        // The option's own limits replace the single count in the message: limits of 3 and 6 with
        // 4 values given read "expects 3 or 6 values, got 4".
        if (min == max) {
            expected = std::to_string(min) + (min == 1 ? " value" : " values");
        } else if (max < CLI::detail::expected_max_vector_size) {
            expected = std::to_string(min) + " or " + std::to_string(max) + " values";
        }
    } else {
        // Without the option only CLI11's one count is known, so the direction of the limit is
        // kept in words.
        expected = (count.at_most ? "at most " : "at least ") + expected;
    }
    return name + ": expects " + expected + ", got " + got;
}

}  // namespace zelto::cli
