#include "usage_text.h"

#include <arpa/inet.h>

#include <regex>

namespace zelto::cli {
namespace {

class UsageFormatter : public CLI::Formatter {
public:
    std::string make_option_usage(const CLI::Option* opt) const override {
        const int min = opt->get_expected_min();
        const int max = opt->get_expected_max();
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

}  // namespace

CLI::Validator ipv4_address_check() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            in_addr address{};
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
    static const std::regex kCountError("^(.+): At (Most|least) ([0-9]+) required but received ([0-9]+)$");
    std::smatch match;
    if (!std::regex_match(text, match, kCountError)) {
        return text;
    }
    const std::string name = match[1];
    const std::string got = match[4];
    std::string expected = match[3].str() + " values";
    if (const CLI::Option* option = parsed_option(app, name)) {
        const int min = option->get_expected_min();
        const int max = option->get_expected_max();
        if (min == max) {
            expected = std::to_string(min) + (min == 1 ? " value" : " values");
        } else if (max < CLI::detail::expected_max_vector_size) {
            expected = std::to_string(min) + " or " + std::to_string(max) + " values";
        }
    } else {
        expected = (match[2] == "Most" ? "at most " : "at least ") + expected;
    }
    return name + ": expects " + expected + ", got " + got;
}

}  // namespace zelto::cli
