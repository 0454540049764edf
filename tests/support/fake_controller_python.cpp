// The C++ fake controller as the Python module `zelto_fake`, for the Python
// and script tests: built beside the tests, never installed.
//
// Every call gives up the interpreter lock before it takes the fake's lock,
// and the fake's thread takes the interpreter lock (to run a Python handler)
// while it holds its own: so nobody waits for the fake holding the
// interpreter lock.  A handler must not call the fake.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_controller.h"

namespace py = pybind11;
using zelto::testing::FakeController;
using zelto::testing::Request;
using zelto::testing::Response;
using zelto::testing::Write;

namespace {

using Release = py::call_guard<py::gil_scoped_release>;

// Owns the fake and the Python callables its thread calls, so that close()
// can stop the thread before the callables go.
class PyFake {
public:
    // If the FakeController constructor throws, no PyFake exists and ~PyFake() does not run. The
    // binding calls this without the interpreter lock, so nothing here may touch a Python object.
    PyFake(const std::string& address, bool with_udp) : fake_(std::make_unique<FakeController>(address, with_udp)) {}
    ~PyFake() { close(); }
    PyFake(const PyFake&) = delete;
    PyFake& operator=(const PyFake&) = delete;

    FakeController& fake() {
        if (!fake_) throw std::runtime_error("the fake controller is closed");
        return *fake_;
    }

    // Runs `handler(request)` for every request; it returns a Response, or
    // None to leave the request to the steps' and table's answers.
    void set_handler(py::object handler) {
        // Kept until close(): the fake's thread may be calling an earlier one.
        handlers_.push_back(std::move(handler));
        // The lambda below carries the bare pointer because copying or destroying a py::object
        // changes a reference count, which needs the interpreter lock. The reference in handlers_
        // keeps the callable alive, and a vector that reallocates moves its elements, not the
        // Python object they refer to.
        PyObject* callable = handlers_.back().ptr();
        FakeController& target = fake();
        // Released only now, since storing the callable above needs the lock. Keeping it would
        // deadlock with a fake's thread that waits for it in call().
        py::gil_scoped_release release;
        target.set_handler([this, callable](const Request& request) { return call(callable, request); });
    }

    // Copies the list under its own mutex and does not go through fake(), so it still answers
    // after close().
    std::vector<std::string> handler_errors() {
        std::lock_guard<std::mutex> lock(errors_mutex_);
        return errors_;
    }

    // A second call finds fake_ empty and returns, so the destructor may follow an explicit
    // close(). The caller must hold the interpreter lock, which is given up and taken back inside.
    void close() {
        if (!fake_) return;
        {
            // The fake's thread may be waiting in call() for the interpreter lock, so the lock
            // must be free while the fake is destroyed. The inner block ends before
            // handlers_.clear(), which drops Python references and needs the lock again.
            py::gil_scoped_release release;
            fake_.reset();
        }
        handlers_.clear();
    }

private:
    // Runs on the fake's thread. When a handler raises, or returns something that is not a
    // Response, the failure goes into errors_ and the request is treated as if the handler had
    // returned None.
    Response call(PyObject* callable, const Request& request) {
        // Declared outside the try block so that it outlives `result` and the caught error, whose
        // Python references must be dropped with the lock held.
        py::gil_scoped_acquire acquire;
        try {
            py::object result = py::reinterpret_borrow<py::object>(callable)(request);
            return result.is_none() ? Response::none() : result.cast<Response>();
        } catch (py::error_already_set& error) {
            std::lock_guard<std::mutex> lock(errors_mutex_);
            errors_.push_back(request.line + ": " + error.what());
        } catch (const py::cast_error& error) {
            std::lock_guard<std::mutex> lock(errors_mutex_);
            errors_.push_back(request.line + ": the handler returned no Response");
        }
        return Response::none();
    }

    // Members are destroyed in reverse order, which would free handlers_ before the fake, so
    // ~PyFake() has to empty fake_ through close() first.
    std::unique_ptr<FakeController> fake_;
    std::vector<py::object> handlers_;
    std::mutex errors_mutex_;
    std::vector<std::string> errors_;
};

}  // namespace

// py::call_guard takes effect after the arguments are converted and ends before the result is, so
// Release suits functions that take plain C++ values. A function that handles Python objects must
// keep the lock until it is done with them.
PYBIND11_MODULE(zelto_fake, m) {
    m.doc() = "The tests' scripted fake controller (on ADDRESS:8080 and, optionally, ADDRESS:8888).";

    py::class_<Write>(m, "Write")
        .def(py::init([](py::bytes bytes, int delay_ms) {
                 // The bytes are copied by length, so zero bytes and text that is not UTF-8 arrive
                 // unchanged.
                 return Write{std::string(bytes), delay_ms};
             }),
             py::arg("bytes"), py::arg("delay_ms") = 0);

    py::class_<Response>(m, "Response")
        .def(py::init([](std::vector<Write> writes, bool close_after) {
                 return Response{std::move(writes), close_after};
             }),
             py::arg("writes"), py::arg("close_after") = false)
        .def_static("none", &Response::none)
        .def_static("line", &Response::line, py::arg("json"), py::arg("delay_ms") = 0)
        .def_static(
            "raw", [](py::bytes bytes, int delay_ms) { return Response::raw(std::string(bytes), delay_ms); },
            py::arg("bytes"), py::arg("delay_ms") = 0)
        .def_static("close", &Response::close)
        .def_static("success", &Response::success, py::arg("service"), py::arg("success") = true,
                    py::arg("delay_ms") = 0)
        .def_readonly("close_after", &Response::close_after);

    py::class_<Request>(m, "Request")
        .def_readonly("line", &Request::line)
        .def_readonly("service", &Request::service)
        .def_readonly("connection", &Request::connection);

    py::class_<PyFake>(m, "FakeController")
        .def(py::init<const std::string&, bool>(), py::arg("address"), py::arg("with_udp") = true, Release())
        .def_property_readonly("address", [](PyFake& f) { return f.fake().address(); })
        .def(
            "on", [](PyFake& f, const std::string& service, Response response) { f.fake().on(service, response); },
            Release())
        .def(
            "succeed", [](PyFake& f, const std::string& service) { f.fake().succeed(service); }, Release())
        .def("set_handler", &PyFake::set_handler)
        .def(
            "expect",
            [](PyFake& f, const std::string& service, Response response, int connection) {
                // -1, the default, ties the step to no particular connection; 0 means the first
                // one accepted.
                f.fake().expect(service, response, connection);
            },
            py::arg("service"), py::arg("response"), py::arg("connection") = -1, Release())
        .def(
            "unused_steps", [](PyFake& f) { return f.fake().unused_steps(); }, Release())
        .def(
            "wait_for_steps", [](PyFake& f, int timeout_ms) { return f.fake().wait_for_steps(timeout_ms); },
            py::arg("timeout_ms") = 2000, Release())
        .def(
            "drop_steps", [](PyFake& f) { f.fake().drop_steps(); }, Release())
        .def("handler_errors", &PyFake::handler_errors, Release())
        .def(
            "requests", [](PyFake& f) { return f.fake().requests(); }, Release())
        .def(
            "clear_requests", [](PyFake& f) { f.fake().clear_requests(); }, Release())
        .def(
            "wait_for_requests",
            [](PyFake& f, size_t count, int timeout_ms) { return f.fake().wait_for_requests(count, timeout_ms); },
            py::arg("count"), py::arg("timeout_ms") = 2000, Release())
        .def(
            "wait_for_service",
            [](PyFake& f, const std::string& service, size_t count, int timeout_ms) {
                // Handlers can run during the wait, because Release leaves the interpreter lock
                // free for the fake's thread.
                return f.fake().wait_for_service(service, count, timeout_ms);
            },
            py::arg("service"), py::arg("count") = 1, py::arg("timeout_ms") = 2000, Release())
        .def(
            "wait_for_connections",
            [](PyFake& f, size_t count, int timeout_ms) { return f.fake().wait_for_connections(count, timeout_ms); },
            py::arg("count"), py::arg("timeout_ms") = 2000, Release())
        .def(
            "connections_accepted", [](PyFake& f) { return f.fake().connections_accepted(); }, Release())
        .def(
            "wait_for_client_closes",
            [](PyFake& f, size_t count, int timeout_ms) { return f.fake().wait_for_client_closes(count, timeout_ms); },
            py::arg("count"), py::arg("timeout_ms") = 2000, Release())
        .def("send_to_all",
             [](PyFake& f, py::bytes bytes) {
                 // Copied while the lock is held; after the release only this C++ string may be
                 // used, not `bytes`.
                 std::string text(bytes);
                 py::gil_scoped_release release;
                 f.fake().send_to_all(text);
             })
        .def("send_to",
             [](PyFake& f, int connection, py::bytes bytes) {
                 std::string text(bytes);
                 py::gil_scoped_release release;
                 // If fake() throws here, unwinding retakes the lock before pybind11 raises the
                 // Python exception.
                 f.fake().send_to(connection, text);
             })
        .def(
            "close_all", [](PyFake& f) { f.fake().close_all(); }, Release())
        .def(
            "wait_for_hello",
            [](PyFake& f, size_t count, int timeout_ms) { return f.fake().wait_for_hello(count, timeout_ms); },
            py::arg("count") = 1, py::arg("timeout_ms") = 2000, Release())
        .def(
            "hello_count", [](PyFake& f) { return f.fake().hello_count(); }, Release())
        .def(
            "send_state", [](PyFake& f, const std::string& datagram) { f.fake().send_state(datagram); }, Release())
        .def("close", &PyFake::close);
}
