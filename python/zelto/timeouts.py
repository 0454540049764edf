"""Every time-out and interval of the library, in milliseconds.

The values come from the extension, which takes them from the library's
``zelto_timeouts.h`` (and ``zelto_reconnect.h`` for the state resume span)
and the C++ client layer's ``zelto/client/timeouts.hpp``, so each number is
written once.  ``docs/threads-and-timeouts.md`` says what each bounds.
"""
from . import _zelto

# Reply waits of the calls, each counted from the request's send.
ARM_CONTROL_TIMEOUT_MS: int = _zelto.ARM_CONTROL_TIMEOUT_MS
"""Enabling or disabling an arm, zeroing, clearing errors, the controller information."""
EMERGENCY_STOP_TIMEOUT_MS: int = _zelto.EMERGENCY_STOP_TIMEOUT_MS
"""An emergency stop, engaged or released."""
MOVE_TIMEOUT_MS: int = _zelto.MOVE_TIMEOUT_MS
"""A move without ``block``: until the controller accepted it."""
BLOCKING_MOVE_TIMEOUT_MS: int = _zelto.BLOCKING_MOVE_TIMEOUT_MS
"""A move with ``block``: until the controller reports it done."""
KINEMATICS_TIMEOUT_MS: int = _zelto.KINEMATICS_TIMEOUT_MS
"""Each request of forward and inverse kinematics and of the joint limits."""
FRAMES_TIMEOUT_MS: int = _zelto.FRAMES_TIMEOUT_MS
"""Each tool and work frame call."""
HAND_TIMEOUT_MS: int = _zelto.HAND_TIMEOUT_MS
"""Each hand command."""
OWED_REPLY_LIMIT_MS: int = _zelto.OWED_REPLY_LIMIT_MS
"""The longest a reply stays owed to a call that gave up (an emergency stop's: the stop's whole time-out)."""

# Connections.
CONNECT_TIMEOUT_MS: int = _zelto.CONNECT_TIMEOUT_MS
"""Opening a connection (and each attempt of a reconnect)."""
SEND_TIMEOUT_MS: int = _zelto.SEND_TIMEOUT_MS
"""Writing one request while the controller does not read."""
RECONNECT_RETRY_MS: int = _zelto.RECONNECT_RETRY_MS
"""Between the attempts of a reconnect."""
KEEPALIVE_IDLE_MS: int = _zelto.KEEPALIVE_IDLE_MS
"""Quiet on a connection before the first keep-alive probe."""
KEEPALIVE_INTERVAL_MS: int = _zelto.KEEPALIVE_INTERVAL_MS
"""Between keep-alive probes."""
PEER_SILENCE_LIMIT_MS: int = _zelto.PEER_SILENCE_LIMIT_MS
"""Nothing back from the controller for this long: the connection is lost."""

# The library's threads and the state stream.
IDLE_WAKE_MS: int = _zelto.IDLE_WAKE_MS
"""The longest an idle receive thread sleeps without looking."""
MONITOR_START_WAIT_MS: int = _zelto.MONITOR_START_WAIT_MS
"""What starting the flat state monitor waits before it returns."""
RELAY_WAKE_MS: int = _zelto.RELAY_WAKE_MS
"""How often the state thread looks for a silent stream."""
TAKEOVER_SILENCE_MS: int = _zelto.TAKEOVER_SILENCE_MS
"""A streaming controller silent this long: the process takes the state port."""
TAKEOVER_WINDOW_MS: int = _zelto.TAKEOVER_WINDOW_MS
"""A controller silent longer than this is left alone."""
RELAY_ACCEPT_PAUSE_MS: int = _zelto.RELAY_ACCEPT_PAUSE_MS
"""A process out of descriptors tries to accept a relay peer again after this long."""
STATE_RESUME_MIN_MS: int = _zelto.STATE_RESUME_MIN_MS
"""The shortest silence :meth:`zelto.Controller.set_state_resume` accepts."""
STATE_RESUME_MAX_MS: int = _zelto.STATE_RESUME_MAX_MS
"""The longest silence :meth:`zelto.Controller.set_state_resume` accepts."""

# The client layer's own.
DEFAULT_RECONNECT_TIMEOUT_MS: int = _zelto.DEFAULT_RECONNECT_TIMEOUT_MS
"""How long :meth:`zelto.Controller.reconnect` keeps trying by default."""
DEFAULT_SETTLE_TIMEOUT_MS: int = _zelto.DEFAULT_SETTLE_TIMEOUT_MS
"""The default time-out of :meth:`zelto.Controller.wait_until_settled`."""
DEFAULT_INTERRUPT_POLL_MS: int = _zelto.DEFAULT_INTERRUPT_POLL_MS
"""How often a connect looks for Ctrl-C."""
INTERRUPT_STOPS_WAIT_MS: int = _zelto.INTERRUPT_STOPS_WAIT_MS
"""The longest an interrupted call waits for the interrupt's stops before it raises."""

# The module's own waits at interpreter exit.
EXIT_RETURN_WAIT_MS: int = _zelto.EXIT_RETURN_WAIT_MS
"""The longest the exit waits for threads on their way back from the library."""
CALLBACK_SHUTDOWN_WAIT_MS: int = _zelto.CALLBACK_SHUTDOWN_WAIT_MS
"""The longest the exit waits for state and error callbacks under way."""
