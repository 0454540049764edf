"""The exceptions of the zelto package; the extension raises them by kind."""

from __future__ import annotations

__all__ = ["ZeltoError", "RefusedError", "CommandTimeoutError", "ConnectionLostError", "InvalidArgumentError",
           "RealtimeError"]


class ZeltoError(Exception):
    """A controller operation failed.

    ``str(error)`` is the reason: the controller's own text for a refusal
    ("Emergency stop is active"), else the library's ("TCP command timeout",
    "Joint angle out of limit", ...).  ``kind`` names the kind of failure
    ("refused", "timeout", "connection", "send", "bad argument",
    "out of limits", "not finite", "too long", "bad reply", "none").
    """

    def __init__(self, reason: str = "", kind: str = "none") -> None:
        super().__init__(reason if reason else _FALLBACK.get(kind, kind))
        self.reason = reason
        """The reason exactly as reported ('' when the controller gave none)."""
        self.kind = kind
        """The kind of failure."""


class RefusedError(ZeltoError):
    """The controller answered and refused; the message is its reason."""


class CommandTimeoutError(ZeltoError, TimeoutError):
    """No answer in time, or a wait (state, settling) ran out."""


class ConnectionLostError(ZeltoError, ConnectionError):
    """Not connected, lost, closed, or the request could not be sent."""


class InvalidArgumentError(ZeltoError, ValueError):
    """Refused by the library: a bad value, joints out of limits, not finite, too long; all before sending,
    except an inverse kinematics solution outside the limits."""


class RealtimeError(ZeltoError):
    """A loop's required real-time options were refused by the system, before its first tick.

    The message names each refusal and the limit to raise; ``kind`` is the
    whole report (what was asked and granted), one setting per line.
    """


# What a failure without a reason text says.
_FALLBACK = {"refused": "refused by the controller (no reason given)"}
