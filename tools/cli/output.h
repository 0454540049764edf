// Formatting of results: one-line JSON documents for --json and plain text
// for people.
#ifndef ZELTO_TOOLS_CLI_OUTPUT_H
#define ZELTO_TOOLS_CLI_OUTPUT_H

#include <string>

#include "zelto_api.h"

namespace zelto::cli {

// Owns a JSON object and prints it as one line on standard output.
class JsonDocument {
public:
    JsonDocument();
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;
    ~JsonDocument();

    cJSON* root() { return root_; }
    void print() const;

private:
    cJSON* root_;
};

cJSON* numbers_to_json(const double* values, int count);
cJSON* full_state_to_json(const zelto_full_state_t& state);
// Adds "position" and "euler" members to an object.
void add_pose(cJSON* object, const zelto_position_t& position, const zelto_euler_t& euler);

// Seven-joint vector as space-separated numbers with 6 decimals, so that the
// text can be pasted back into a command.
std::string format_numbers(const double* values, int count);
std::string format_pose(const zelto_position_t& position, const zelto_euler_t& euler);
// Multi-line table of both arms; every line ends with "\n".
std::string format_full_state(const zelto_full_state_t& state);

}  // namespace zelto::cli

#endif
