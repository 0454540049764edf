// The header-only client layer from the installed headers, linked against
// the flat library alone.
#include <zelto/client.hpp>

#include <iostream>

int main() {
    std::cout << "zelto_api " << zelto_get_api_version() << "\n";
    try {
        zelto::client::throw_failure(ZELTO_FAILURE_TIMEOUT, "TCP command timeout");
    } catch (const zelto::client::Timeout& timeout) {
        return std::string(timeout.kind_name()) == "timeout" ? 0 : 1;
    }
    return 1;
}
