/*
 * Prints the version and checks the error text a null handle gives.
 */
#include <iostream>

#include "zelto_api.hpp"

int main() {
    zelto::ZeltoApi api;
    std::cout << "zelto_api " << api.zelto_get_api_version() << "\n";
    return api.zelto_get_last_error(nullptr) == "API not initialized" ? 0 : 1;
}
