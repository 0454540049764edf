// The client side of the benchmarks' floors: a plain blocking socket with no
// delay on small writes, and one request line out with its reply line back.
#ifndef ZELTO_BENCH_PLAIN_CLIENT_H
#define ZELTO_BENCH_PLAIN_CLIENT_H

#include <string>

namespace zelto::bench {

// Connected to address:8080, or -1.
int connect_plain(const std::string& address);

// Sends `line` (with its line end) and reads until a reply line has come;
// false on a failed send or read, or a reply of 1024 bytes or more.
bool raw_round_trip(int fd, const std::string& line);

}  // namespace zelto::bench

#endif
