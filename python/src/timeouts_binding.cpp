/*
 * Publishes time-outs and waits as plain integers on the extension module, drawn from the
 * library's ZELTO_ constants, the client layer's durations and this module's own. The values are
 * copied when bind_timeouts runs, so assigning to an attribute from Python changes nothing in the
 * library.
 */
#include "timeouts_binding.h"

#include "zelto/client/timeouts.hpp"
#include "zelto_reconnect.h"
#include "zelto_timeouts.h"

namespace zelto::python {

// ZELTO_<NAME>_MS becomes <NAME>_MS.
#define ZELTO_PYTHON_FLAT(name) module.attr(#name "_MS") = static_cast<long long>(ZELTO_##name##_MS)

// The macro uses the name `module` directly, so the parameter must keep it. MOVE_TIMEOUT, for
// example, sets MOVE_TIMEOUT_MS from ZELTO_MOVE_TIMEOUT_MS.
void bind_timeouts(pybind11::module_& module) {
    ZELTO_PYTHON_FLAT(ARM_CONTROL_TIMEOUT);
    ZELTO_PYTHON_FLAT(EMERGENCY_STOP_TIMEOUT);
    ZELTO_PYTHON_FLAT(MOVE_TIMEOUT);
    ZELTO_PYTHON_FLAT(BLOCKING_MOVE_TIMEOUT);
    ZELTO_PYTHON_FLAT(KINEMATICS_TIMEOUT);
    ZELTO_PYTHON_FLAT(FRAMES_TIMEOUT);
    ZELTO_PYTHON_FLAT(HAND_TIMEOUT);
    ZELTO_PYTHON_FLAT(OWED_REPLY_LIMIT);
    ZELTO_PYTHON_FLAT(CONNECT_TIMEOUT);
    ZELTO_PYTHON_FLAT(SEND_TIMEOUT);
    ZELTO_PYTHON_FLAT(RECONNECT_RETRY);
    ZELTO_PYTHON_FLAT(KEEPALIVE_IDLE);
    ZELTO_PYTHON_FLAT(KEEPALIVE_INTERVAL);
    ZELTO_PYTHON_FLAT(PEER_SILENCE_LIMIT);
    ZELTO_PYTHON_FLAT(IDLE_WAKE);
    ZELTO_PYTHON_FLAT(MONITOR_START_WAIT);
    ZELTO_PYTHON_FLAT(RELAY_WAKE);
    ZELTO_PYTHON_FLAT(TAKEOVER_SILENCE);
    ZELTO_PYTHON_FLAT(TAKEOVER_WINDOW);
    ZELTO_PYTHON_FLAT(RELAY_ACCEPT_PAUSE);
    ZELTO_PYTHON_FLAT(STATE_RESUME_MIN);
    ZELTO_PYTHON_FLAT(STATE_RESUME_MAX);
    // count() drops the unit, so the _MS names hold only while these constants are durations in
    // milliseconds.
    module.attr("DEFAULT_RECONNECT_TIMEOUT_MS") = client::kDefaultReconnectTimeout.count();
    module.attr("DEFAULT_SETTLE_TIMEOUT_MS") = client::kDefaultSettleTimeout.count();
    module.attr("DEFAULT_INTERRUPT_POLL_MS") = client::kDefaultInterruptPoll.count();
    module.attr("INTERRUPT_STOPS_WAIT_MS") = client::kInterruptStopsWait.count();
    module.attr("EXIT_RETURN_WAIT_MS") = kExitReturnWait.count();
    module.attr("CALLBACK_SHUTDOWN_WAIT_MS") = kCallbackShutdownWait.count();
}

#undef ZELTO_PYTHON_FLAT

}  // namespace zelto::python
