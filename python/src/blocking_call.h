// How a call into the library waits: with the GIL released, the signal relay
// in front of Python's own handlers, and never taking the GIL back once the
// interpreter has begun to exit.
#ifndef ZELTO_PYTHON_BLOCKING_CALL_H
#define ZELTO_PYTHON_BLOCKING_CALL_H

#include <pybind11/pybind11.h>

namespace zelto::python {

// Releases the GIL for the scope.  A thread other than the exiting one that
// comes back after exit began (before_exit()) never takes the GIL again: it
// waits for the process to end, since the interpreter would end it by force
// from inside the GIL wait, through C++ frames that cannot be unwound
// (std::terminate: "terminate called without an active exception").
class ReleasedGil {
public:
    ReleasedGil();
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

// The guard of every call that can wait: puts the signal relay back in front
// of a handler that signal.signal() installed since, then releases the GIL.
class BlockingCall {
public:
    BlockingCall();

private:
    ReleasedGil released_;
};

// Held by a fixed-rate loop while it lives: between its ticks its thread
// runs Python code, yet the loop is still under way at interpreter exit.
class LoopUnderWay {
public:
    LoopUnderWay();
    ~LoopUnderWay();
    LoopUnderWay(const LoopUnderWay&) = delete;
    LoopUnderWay& operator=(const LoopUnderWay&) = delete;
};

// Starts relaying SIGINT and SIGTERM, where Python handles them, to the
// client layer's interrupt (the stops of every commanded arm, then every
// waiting call ends), in front of Python's handlers.
void start_signal_relay();

// [blocking, without the GIL, until the interrupts of the signals relayed so
// far have engaged their stops, at most zelto::client::kInterruptStopsWait] True when
// they have.  Python raises KeyboardInterrupt for a signal as soon as it runs
// Python code, before the watcher thread has stopped anything; a close must
// wait for it, or the closing connection refuses the stops.
bool await_relayed_interrupts();

// At interpreter exit (atexit, with the GIL): from now on other threads that
// come back from the library wait for the end of the process; when some are
// inside the library or a loop lives, the commanded arms are stopped and the
// waiting calls woken.
void before_exit();

}  // namespace zelto::python

#endif
