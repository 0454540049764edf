// One controller connection as seen from Python: the flat operations with
// sequences in and tuples out, failures raised as ZeltoFailure, and the GIL
// released while a call waits on the network.
#ifndef ZELTO_PYTHON_CONNECTION_H
#define ZELTO_PYTHON_CONNECTION_H

#include <pybind11/pybind11.h>

#include <string>

#include "zelto_api.h"

namespace zelto::python {

class Connection {
public:
    explicit Connection(const std::string& address);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Unregisters the connection's monitors and disconnects; idempotent.
    void close();
    bool closed() const { return handle_ == nullptr; }
    const std::string& address() const { return address_; }
    std::string last_error() const;

    // The open handle, or ZeltoFailure when closed.
    zelto_handle_t* open_handle() const;

    // Runs `operation(handle)` without the GIL; raises when it returns false.
    // `timeout_ms` is the longest single wait of the operation.
    template <typename Operation>
    void run(int timeout_ms, Operation&& operation);

private:
    std::string address_;
    zelto_handle_t* handle_ = nullptr;
};

void bind_connection(pybind11::module_& module);

}  // namespace zelto::python

#endif
