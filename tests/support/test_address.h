// Loopback addresses for fake controllers, handed out in one place.
//
// Each call returns an address in 127.1.0.0 - 127.255.255.254 that no other
// call in this process and no other running process that uses this allocator
// has: the address is claimed by binding a UDP socket on kClaimPort, held
// until the process ends, so test programs that ctest runs side by side in one
// network namespace never meet.  Addresses below 127.1.0.0 stay free for the
// script and Python tests, which name theirs by hand.
#ifndef ZELTO_TESTS_TEST_ADDRESS_H
#define ZELTO_TESTS_TEST_ADDRESS_H

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace zelto::testing {

constexpr uint16_t kClaimPort = 8079;

// A fresh loopback address; aborts the test program when none can be claimed.
std::string test_address();
// `count` fresh addresses, for a file whose tests talk to several controllers.
std::vector<std::string> test_addresses(size_t count);

}  // namespace zelto::testing

#endif
