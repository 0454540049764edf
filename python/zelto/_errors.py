"""The exceptions of the zelto package; the extension raises them by kind."""

from __future__ import annotations

__all__ = [
    "ZeltoError",
    "RefusedError",
    "CommandTimeoutError",
    "NotSentError",
    "ConnectionLostError",
    "InvalidArgumentError",
    "TooLongError",
    "BadReplyError",
    "CallInterruptedError",
    "RealtimeError",
]


class ZeltoError(Exception):
    """A controller operation failed.

    ``str(error)`` is the reason: the controller's own text for a refusal
    ("Emergency stop is active"), else the library's ("TCP command timeout",
    "Joint angle out of limit", ...).  ``kind`` names the kind of failure
    ("refused", "timeout", "not sent", "connection", "send",
    "bad argument", "out of limits", "not finite", "too long", "bad reply",
    "interrupted", "none").  Every failure of a call raises a subclass; a
    kind this module does not know raises this class itself.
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


class NotSentError(CommandTimeoutError):
    """The call's time-out ran out while an earlier call of its service waited: nothing was sent."""


class InvalidArgumentError(ZeltoError, ValueError):
    """Refused by the library: a bad value, joints out of limits, not finite, a request too long; all
    before sending, except an inverse kinematics solution outside the limits and a reply longer than
    the call's buffer."""


class TooLongError(InvalidArgumentError):
    """A request too long to send ("Request too long"), or a reply longer than the call's buffer."""


class BadReplyError(ZeltoError):
    """A reply arrived but could not be read: not JSON, or without a member the call needs."""


class CallInterruptedError(ZeltoError):
    """The call was interrupted while it waited and gave up at once."""


_CLASS_BY_KIND = {
    "refused": RefusedError,
    "timeout": CommandTimeoutError,
    "not sent": NotSentError,
    "connection": ConnectionLostError,
    "send": ConnectionLostError,
    "bad argument": InvalidArgumentError,
    "out of limits": InvalidArgumentError,
    "not finite": InvalidArgumentError,
    "too long": TooLongError,
    "bad reply": BadReplyError,
    "interrupted": CallInterruptedError,
}


def class_for(kind: str) -> type:
    """The class a failure of ``kind`` raises."""
    return _CLASS_BY_KIND.get(kind, ZeltoError)


class RealtimeError(ZeltoError):
    """A loop's required real-time options were refused by the system, before its first tick.

    The message names each refusal and the limit to raise; ``kind`` is the
    whole report (what was asked and granted), one setting per line.
    """


# What a failure without a reason text says.
_FALLBACK = {"refused": "refused by the controller (no reason given)"}
