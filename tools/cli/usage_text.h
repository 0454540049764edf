// How zelto-cli words its usage: the controller address check, the usage
// line of a positional that takes one of two counts, and CLI11's count
// errors reworded for people.
#ifndef ZELTO_TOOLS_CLI_USAGE_TEXT_H
#define ZELTO_TOOLS_CLI_USAGE_TEXT_H

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace zelto::cli {

// Accepts a dotted IPv4 address ("192.168.1.10"), the only form the library
// connects to; anything else is a usage error that says so.
CLI::Validator ipv4_address_check();

// CLI11's formatter, except that a positional taking 3 or 6 values shows as
// "POSE(3 or 6x)", not as its smallest count.
std::shared_ptr<CLI::Formatter> usage_formatter();

// The text of a parse error as the user sees it: "JOINTS: expects 7 values,
// got 8" in place of CLI11's "At Most 7 required but received 8".  `app` is
// the top-level command, for the counts the failing option accepts.
std::string usage_error_text(const CLI::App& app, const CLI::Error& error);

}  // namespace zelto::cli

#endif
