"""Drive a networked dual-arm robot controller from Python.

Open a connection with :class:`Controller` (best as a context manager), name
arms with :class:`Arm`, and pass joints, positions and angles as plain
sequences; results come back as tuples and small named records.  Every
operation that fails raises a subclass of :class:`ZeltoError` whose message
is the reason (the controller's own text for a refusal).

The package binds the library's C++ client layer.  Calls that wait release
the GIL, so other Python threads run meanwhile (an emergency stop from a
second thread completes while a blocking move waits).  Ctrl-C (SIGINT) and
SIGTERM (no other signal; never one set to SIG_IGN) first
engages the emergency stop of every arm the program commanded to move, on
every open controller (an arm counts from a move, follow target or settle
wait until it is seen at rest or stopped), then ends every waiting call at once, in every thread: the main
thread raises what the signal's handler raised (KeyboardInterrupt), whose
message names each arm stopped and the call that releases it; other threads
raise ZeltoError of kind "interrupted".  A SIGTERM with no Python handler
then ends the process as it would have without the module (status -15, 143
in a shell); a second one while the stops go out ends it at once.  At interpreter exit, calls still
under way in other threads get the same stops, and those threads wait for the
process to end.  Warnings go to the ``zelto`` logger.

A first program (the test suite runs it against the simulator)::

    import zelto
    with zelto.Controller("127.0.0.2") as robot:
        robot.enable(zelto.Arm.LEFT)
        robot.move_joint(zelto.Arm.LEFT, [0, 0.3, 0, 0.9, 0, 0.4, 0])
        print(robot.state().left.positions)
"""

from __future__ import annotations

import atexit
import enum
import functools
import logging
import math
import threading
import time
import weakref
from dataclasses import dataclass, fields as _dataclass_fields
from typing import Callable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from ._errors import (BadReplyError, CallInterruptedError, CommandTimeoutError, ConnectionLostError,
                      InvalidArgumentError, NotSentError, RealtimeError, RefusedError, TooLongError, ZeltoError)
from . import _zelto, timeouts

for _error in (ZeltoError, RefusedError, CommandTimeoutError, NotSentError, ConnectionLostError, InvalidArgumentError,
               TooLongError, BadReplyError, CallInterruptedError, RealtimeError):
    _error.__module__ = __name__

_log = logging.getLogger(__name__)

__all__ = [
    "JOINTS",
    "Arm",
    "ArmState",
    "BadReplyError",
    "CallInterruptedError",
    "CommandTimeoutError",
    "ConnectionLostError",
    "Controller",
    "ControllerInfo",
    "Euler",
    "FollowRefusals",
    "Header",
    "InvalidArgumentError",
    "JointLimits",
    "JointTracking",
    "Loop",
    "Monitor",
    "NotSentError",
    "Orientation",
    "Pose",
    "Position",
    "RealtimeError",
    "RealtimeReport",
    "RealtimeSetting",
    "JointSample",
    "RecordedSample",
    "Recording",
    "RefusedError",
    "RobotState",
    "SentTarget",
    "State",
    "Subscription",
    "Tick",
    "TooLongError",
    "ToolFrame",
    "ToolTracking",
    "ZeltoError",
    "new_state_record",
    "state_dtype",
    "timeouts",
]

__version__: str = _zelto.api_version()
"""Version of the flat library underneath."""

JOINTS = 7
"""Joints per arm."""

# Controllers still open at exit are closed, and the library's state thread
# stops calling into Python, before the interpreter goes away (atexit runs
# these in reverse order).
_open_controllers: "weakref.WeakSet[Controller]" = weakref.WeakSet()
atexit.register(_zelto._shutdown)
atexit.register(lambda: [controller.close() for controller in list(_open_controllers)])
atexit.register(_zelto._before_exit)


class Arm(enum.IntEnum):
    """The arm an operation addresses."""

    LEFT = 0
    """The left arm (``"left_"`` services)."""
    RIGHT = 1
    """The right arm (``"right_"`` services)."""


class Position(NamedTuple):
    """Cartesian position, in the controller's units."""

    x: float
    y: float
    z: float


class Euler(NamedTuple):
    """Three rotation angles about x, y and z, in the controller's units."""

    x: float
    y: float
    z: float


class Orientation(NamedTuple):
    """Quaternion; w is the scalar part."""

    x: float
    y: float
    z: float
    w: float


class Pose(NamedTuple):
    """A position and, optionally, Euler angles.

    Where an operation takes a pose, a ``Pose``, a ``(position, euler)`` pair
    or a bare 3-sequence position (no angles sent) are all accepted.
    """

    position: Position
    euler: Optional[Euler] = None


class JointLimits(NamedTuple):
    """Upper and lower limits of the seven joints of an arm."""

    upper: Tuple[float, ...]
    lower: Tuple[float, ...]


class ControllerInfo(NamedTuple):
    """What controller the connection talks to; either text may be None."""

    robot_model: Optional[str]
    software_version: Optional[str]


class Header(NamedTuple):
    """Time stamp and frame of one arm's state, as the controller sent them."""

    sec: int
    """Seconds part of the stamp."""
    nanosec: int
    """Nanoseconds part of the stamp."""
    frame_id: str
    """Frame the arm's data refers to."""


class ToolFrame(NamedTuple):
    """The active tool frame of an arm: its name (None if unnamed) and pose."""

    name: Optional[str]
    pose: Pose


@dataclass(frozen=True, init=False)
class ArmState:
    """State of one arm, as the controller last reported it.

    Made with ``header``, ``position`` and ``euler``, or with the older
    keywords ``stamp_sec``, ``stamp_nanosec``, ``frame_id`` and ``pose``
    (which replace what they stand for, so that ``dataclasses.replace(arm,
    pose=...)`` works as it did)."""

    names: Tuple[str, ...]
    """Joint names, joint 1 first."""
    positions: Tuple[float, ...]
    """Joint positions."""
    velocities: Tuple[float, ...]
    """Joint velocities."""
    efforts: Tuple[float, ...]
    """Joint efforts."""
    temperatures: Tuple[float, ...]
    """Joint temperatures."""
    header: Header
    """Time stamp and frame of this arm's data."""
    position: Position
    """Tool position."""
    euler: Euler
    """Tool orientation as Euler angles."""
    orientation: Orientation
    """Tool orientation as a quaternion."""

    def __init__(self, names: Tuple[str, ...], positions: Tuple[float, ...], velocities: Tuple[float, ...],
                 efforts: Tuple[float, ...], temperatures: Tuple[float, ...], header: Optional[Header] = None,
                 position: Optional[Position] = None, euler: Optional[Euler] = None,
                 orientation: Optional[Orientation] = None, *, stamp_sec: Optional[int] = None,
                 stamp_nanosec: Optional[int] = None, frame_id: Optional[str] = None,
                 pose: Optional[Pose] = None) -> None:
        stamps = (stamp_sec, stamp_nanosec, frame_id)
        if any(v is not None for v in stamps):
            if header is None and any(v is None for v in stamps):
                raise TypeError("ArmState needs a header (or stamp_sec, stamp_nanosec and frame_id)")
            base = header or Header(*stamps)
            header = Header(*(base[i] if v is None else v for i, v in enumerate(stamps)))
        if pose is not None:
            position, euler = pose
        given = {"header": header, "position": position, "euler": euler, "orientation": orientation}
        missing = [name for name, value in given.items() if value is None]
        if missing:
            raise TypeError(f"ArmState needs {', '.join(missing)}")
        for name, value in (("names", names), ("positions", positions), ("velocities", velocities),
                            ("efforts", efforts), ("temperatures", temperatures), *given.items()):
            object.__setattr__(self, name, value)

    def __setstate__(self, state: dict) -> None:
        # A state pickled while the stamp and the pose were flat fields.
        if "header" not in state:
            state = dict(state)
            state["header"] = Header(state.pop("stamp_sec"), state.pop("stamp_nanosec"), state.pop("frame_id"))
            state["position"], state["euler"] = state.pop("pose")
        self.__dict__.update(state)

    @property
    def pose(self) -> Pose:
        """The tool pose, :attr:`position` with :attr:`euler` (an older spelling, kept)."""
        return Pose(self.position, self.euler)

    @property
    def stamp_sec(self) -> int:
        """``header.sec`` (an older spelling, kept)."""
        return self.header.sec

    @property
    def stamp_nanosec(self) -> int:
        """``header.nanosec`` (an older spelling, kept)."""
        return self.header.nanosec

    @property
    def frame_id(self) -> str:
        """``header.frame_id`` (an older spelling, kept)."""
        return self.header.frame_id

    @classmethod
    def _from_fields(cls, fields: dict) -> "ArmState":
        # Every field by its name; only the small records are built here.
        fields["header"] = Header(*fields["header"])
        fields["position"] = Position(*fields["position"])
        fields["euler"] = Euler(*fields["euler"])
        fields["orientation"] = Orientation(*fields["orientation"])
        # Past __init__, whose older keywords cost a state a microsecond; the
        # names still have to be exactly the fields.
        if fields.keys() != _ARM_FIELDS:
            raise TypeError(f"ArmState fields {sorted(fields)} are not {sorted(_ARM_FIELDS)}")
        arm = object.__new__(cls)
        arm.__dict__.update(fields)
        return arm


_ARM_FIELDS = frozenset(f.name for f in _dataclass_fields(ArmState))


@dataclass(frozen=True)
class State:
    """A snapshot of the whole robot; all zeros before the first state arrives."""

    left: ArmState
    """The left arm."""
    right: ArmState
    """The right arm."""
    timestamp: int
    """The controller's time stamp of the message."""
    received_at: float = 0.0
    """When this host received it, in seconds of ``time.monotonic()``; 0.0 before the first state."""

    @property
    def age(self) -> float:
        """Seconds since it was received (``time.monotonic()`` minus :attr:`received_at`);
        infinite before the first state."""
        return time.monotonic() - self.received_at if self.received_at else math.inf

    def arm(self, arm: Union[Arm, int]) -> ArmState:
        """The state of one arm."""
        return self.left if _arm(arm) is Arm.LEFT else self.right

    @classmethod
    def _from_fields(cls, fields: dict) -> "State":
        fields["left"] = ArmState._from_fields(fields["left"])
        fields["right"] = ArmState._from_fields(fields["right"])
        return cls(**fields)


RobotState = State
"""Older name of :class:`State`, kept as an alias."""

_state_dtype = None


def state_dtype():
    """The NumPy structured type of one state record, for
    :meth:`Controller.read_state_into`; needs numpy.

    Fields: ``left`` and ``right`` (each with ``names`` (the seven joint
    names as bytes), ``positions``, ``velocities``, ``efforts``, ``temperatures`` (7 floats
    each), ``stamp_sec``, ``stamp_nanosec``, ``frame_id`` (bytes: the
    members of :attr:`ArmState.header`, under flat names, since a nested
    record over the same bytes would overlap them and NumPy cannot save a
    record whose fields overlap), ``position``, ``euler`` (3 floats each) and
    ``orientation`` (x, y, z, w)), ``timestamp`` (the controller's) and ``received_ns`` (when this
    host received the state, ``time.monotonic_ns()`` clock; 0 before the
    first).  The other names are those of :class:`State` and
    :class:`ArmState`; the pose comes as its two parts."""
    global _state_dtype
    if _state_dtype is None:
        import numpy
        _state_dtype = numpy.dtype(_zelto._state_layout())
    return _state_dtype


def new_state_record():
    """A zeroed record of :func:`state_dtype` (a NumPy array of shape ()),
    to be filled again and again by :meth:`Controller.read_state_into`."""
    import numpy
    return numpy.zeros((), dtype=state_dtype())


StateCallback = Callable[[State], None]


class FollowRefusals(NamedTuple):
    """Follow targets of one arm that the controller refused since the connection opened."""

    count: int
    reason: str
    """The latest refusal's reason ('' while count is 0)."""


class Tick(NamedTuple):
    """One tick of :meth:`Controller.loop`."""

    index: int
    """Nominal periods since the start (ticks skipped after an overrun are absent)."""
    time: float
    """index x period, in seconds."""
    overruns: int
    """Overruns so far."""


class RealtimeSetting(NamedTuple):
    """One real-time setting of a loop: asked for, granted, and what was granted or why not."""

    asked: bool
    granted: bool
    detail: str
    """What was granted ("SCHED_FIFO priority 80"), or why not and the limit to raise."""


class RealtimeReport(NamedTuple):
    """What a loop's real-time options asked of the system and got."""

    scheduling: RealtimeSetting
    """SCHED_FIFO at the priority asked."""
    affinity: RealtimeSetting
    """The CPUs asked."""
    memory: RealtimeSetting
    """Locked and pre-faulted memory."""

    @property
    def all_granted(self) -> bool:
        """True when everything asked was granted."""
        return all(s.granted or not s.asked for s in self)


class JointSample(NamedTuple):
    """One recorded state: arrival time (s since the start) and both arms' joint positions
    (NaN for an arm whose positions are not recorded)."""

    time: float
    left: Tuple[float, ...]
    right: Tuple[float, ...]


RecordedSample = JointSample
"""Older name of :class:`JointSample`, kept as an alias."""


class SentTarget(NamedTuple):
    """A follow or move target the program sent, as a :class:`Recording` keeps it."""

    time: float
    """Send time: seconds since the recording started, the clock of its rows."""
    arm: "Arm"
    kind: str
    """"joint_follow", "pose_follow", "move_joint", "move_pose" or "move_linear"."""
    joints: Optional[Tuple[float, ...]]
    """The seven joint positions of a joint target, else None."""
    pose: Optional["Pose"]
    """The tool pose of a pose target (euler None when a move left the angles out), else None."""


class JointTracking(NamedTuple):
    """Per-joint error between measured positions and the joint targets sent (NaN without rows)."""

    max: Tuple[float, ...]
    """Largest absolute error per joint."""
    rms: Tuple[float, ...]
    """Root mean square error per joint."""
    rows: int
    """Rows compared: those after the arm's first joint target."""


class ToolTracking(NamedTuple):
    """Error between the measured tool position and the pose targets sent (NaN without rows)."""

    max: Tuple[float, ...]
    """Largest absolute error in x, y, z."""
    rms: Tuple[float, ...]
    """Root mean square error in x, y, z."""
    max_distance: float
    """Largest distance."""
    rms_distance: float
    """Root mean square distance."""
    rows: int
    """Rows compared: those after the arm's first pose target."""


class Subscription:
    """Delivery of robot states to a callable; made by :meth:`Controller.subscribe`.

    The callable runs on the library's state thread with the GIL held, once
    per state of its controller.  An exception it raises is logged on the
    ``zelto`` logger and delivery goes on.  Use as a context manager or call
    :meth:`stop`.
    """

    def __init__(self, subscription, callback: StateCallback) -> None:
        self._subscription = subscription
        self.callback = callback
        """The callable that receives the states."""

    @property
    def active(self) -> bool:
        """True until :meth:`stop` ran or the controller was closed."""
        return self._subscription.active

    def stop(self) -> None:
        """Stops delivery.  On return the callable is not called again and a call
        in progress on the state thread has finished (unless stop() is called
        from inside the callable itself).  Idempotent."""
        self._subscription.stop()

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"<zelto.Subscription {'active' if self.active else 'stopped'} {self.callback!r}>"


Monitor = Subscription
"""Older name of :class:`Subscription`, kept as an alias."""


class Loop:
    """Ticks at a fixed rate; made by :meth:`Controller.loop`, used as ``for tick in loop``.

    Ticks fall on absolute deadlines of the monotonic clock; the sleep between
    them releases the GIL and wakes for signals.  When the loop body runs past
    the next deadline, the deadlines passed are skipped and the overrun is
    counted (a warning is logged when the loop ends).  A follow target that
    the controller refused since the loop started ends it with
    :class:`RefusedError` carrying the controller's reason.

    Real-time options (see :meth:`Controller.loop`) were applied to the
    thread that made the loop; :attr:`realtime` says what was granted, a
    refusal is logged as a warning, and the thread's scheduling and affinity
    are put back when the iteration ends.
    """

    def __init__(self, loop) -> None:
        self._loop = loop
        report = self.realtime
        refused = [f"{name}: {s.detail}" for name, s in zip(report._fields, report) if s.asked and not s.granted]
        if refused:
            _log.warning("loop at %.6g Hz: real-time options refused: %s", 1.0 / loop.period, "; ".join(refused))

    def __iter__(self) -> Iterator[Tick]:
        try:
            for index, time, overruns in self._loop:
                yield Tick(index, time, overruns)
        finally:
            self._loop.stop()
            if self._loop.overruns:
                _log.warning("loop at %.6g Hz: %d overruns, %d deadlines skipped, worst lateness %.6f s",
                             1.0 / self._loop.period, self._loop.overruns, self._loop.skipped,
                             self._loop.worst_lateness)

    def stop(self) -> None:
        """Ends the iteration before the next tick."""
        self._loop.stop()

    @property
    def ticks(self) -> int:
        """Ticks handed out so far."""
        return self._loop.ticks

    @property
    def overruns(self) -> int:
        """Ticks whose body ran past the next deadline."""
        return self._loop.overruns

    @property
    def worst_lateness(self) -> float:
        """The latest a tick came after its deadline, in seconds."""
        return self._loop.worst_lateness

    @property
    def realtime(self) -> RealtimeReport:
        """What the real-time options asked and got."""
        return RealtimeReport(*(RealtimeSetting(*s) for s in self._loop.realtime))


class Recording:
    """State fields of one controller, beside the targets the program sent; made by :meth:`Controller.record`.

    Each row is one received state: its receipt time and the fields asked
    for.  Every follow and move target sent through the controller is kept
    with its send time on the same clock.  Use as a context manager
    (recording stops on exit) or call :meth:`stop`.

    :meth:`csv` and :meth:`write_csv` give the columns of ``zelto-cli
    record``: ``time_s``, the fields' columns (:meth:`columns` names all),
    per arm that was sent targets the latest target of each kind sent by the
    row's time (``left_target_j1`` .. ``left_target_joints_sent_s``,
    ``left_target_x`` .. ``left_target_rz``, ``left_target_pose_sent_s``;
    empty before the first), and ``gap_s``, which is 0 except on the first
    row after a stretch without states longer than the gap threshold (by
    default three median intervals and 50 ms), where it is that stretch's
    length; no row is invented.
    """

    def __init__(self, recording) -> None:
        self._recording = recording

    def stop(self) -> None:
        """Stops recording; idempotent."""
        self._recording.stop()
        if self._recording.dropped:
            _log.warning("recording full: %d states dropped", self._recording.dropped)

    @property
    def recording(self) -> bool:
        """True until :meth:`stop`."""
        return self._recording.recording

    def samples(self) -> List[JointSample]:
        """The samples so far."""
        return [JointSample(t, tuple(left), tuple(right)) for t, left, right in self._recording.samples()]

    def gaps(self) -> List[Tuple[int, float, float]]:
        """(index of the first sample after the gap, its start, its end) for each gap."""
        return self._recording.gaps()

    def csv(self) -> str:
        """The CSV text of the rows so far."""
        return self._recording.csv()

    def columns(self) -> List[str]:
        """The names of the CSV columns, which are those of :meth:`to_numpy` too."""
        return list(self._recording.table()[0])

    def targets(self) -> List[SentTarget]:
        """The targets sent so far, in order of their send times."""
        out = []
        for time, arm, kind, joints, pose in self._recording.targets():
            if pose is not None:
                position, euler = pose
                pose = Pose(Position(*position), None if euler is None else Euler(*euler))
            out.append(SentTarget(time, Arm(arm), kind, None if joints is None else tuple(joints), pose))
        return out

    def joint_tracking(self, arm: Union[Arm, int]) -> JointTracking:
        """Per-joint error of the arm's positions against the joint targets sent to it, over the rows
        after its first (raises :class:`InvalidArgumentError` unless its positions are recorded)."""
        maxima, rms, rows = self._recording.joint_tracking(_arm(arm))
        return JointTracking(tuple(maxima), tuple(rms), rows)

    def tool_tracking(self, arm: Union[Arm, int]) -> ToolTracking:
        """Error of the arm's tool position against the pose targets sent to it, over the rows after its
        first (raises :class:`InvalidArgumentError` unless its tool_position is recorded)."""
        maxima, rms, max_distance, rms_distance, rows = self._recording.tool_tracking(_arm(arm))
        return ToolTracking(tuple(maxima), tuple(rms), max_distance, rms_distance, rows)

    def write_csv(self, path: str) -> None:
        """Writes :meth:`csv` to a file."""
        self._recording.write_csv(str(path))

    def to_numpy(self):
        """The CSV table as a numpy array, one row per state and the columns of
        :meth:`columns`; an empty cell (no target yet) is NaN.  Needs numpy."""
        import numpy
        header, rows = self._recording.table()
        return numpy.array(rows, dtype=float).reshape(-1, len(header))

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


def _alias(name: str, method: Callable) -> Callable:
    """``method`` under an older name: same signature and behaviour, its own doc."""

    target = method.__name__

    # Looked up on the instance, so that a subclass's override of the name is
    # what its older spelling runs too.
    @functools.wraps(method)
    def alias(self, *args, **kwargs):
        return getattr(self, target)(*args, **kwargs)

    alias.__name__ = name
    alias.__qualname__ = method.__qualname__.rsplit(".", 1)[0] + "." + name
    alias.__doc__ = f"Older spelling of :meth:`{method.__name__}`, kept as an alias."
    return alias


class Controller:
    """One connection to a controller.

    ``Controller("127.0.0.2")`` connects (waiting up to ``timeouts.CONNECT_TIMEOUT_MS``) or raises
    :class:`ConnectionLostError`.  With ``command_only=True`` the connection
    neither takes the state stream nor says hello, so it never disturbs
    another process reading state (its state stays all zeros).  Used as a
    context manager it disconnects on exit.  Methods that talk to the
    controller block until its reply arrives (each within the library's
    time-out) with the GIL released; they return the result or raise a
    :class:`ZeltoError` subclass.  At most five controllers are open at a time.
    """

    def __init__(self, address: str = "127.0.0.2", *, command_only: bool = False) -> None:
        self._connection = _zelto.Controller(address, bool(command_only))
        # Subscriptions live until stopped or closed, also when the caller drops them.
        self._subscriptions: List[Subscription] = []
        _open_controllers.add(self)

    # -- connection ------------------------------------------------------

    @property
    def address(self) -> str:
        """The controller's IPv4 address text."""
        return self._connection.address

    @property
    def closed(self) -> bool:
        """True once :meth:`close` ran."""
        return self._connection.closed

    @property
    def command_only(self) -> bool:
        """True for a connection opened with ``command_only=True``."""
        return self._connection.command_only

    @property
    def last_error(self) -> str:
        """The library's last-error text for this connection ('' when none)."""
        return self._connection.last_error

    def close(self) -> None:
        """Stops this controller's subscriptions and recordings and disconnects.  Calls
        still waiting in other threads fail at once.  After Ctrl-C it first
        waits (at most ``timeouts.INTERRUPT_STOPS_WAIT_MS``) for the emergency
        stops the signal engages.
        Idempotent."""
        self._connection.close()
        self._subscriptions = []

    def reconnect(self, timeout: float = timeouts.DEFAULT_RECONNECT_TIMEOUT_MS / 1000) -> None:
        """Replaces the connection with a new one to the same address, trying every
        ``timeouts.RECONNECT_RETRY_MS`` for up to ``timeout`` seconds (plus up
        to ``timeouts.CONNECT_TIMEOUT_MS`` for the last attempt); raises
        :class:`ConnectionLostError` with the reason when none can be made.
        Calls still waiting on the old connection fail, and what they sent is
        never sent again.  Subscriptions, recordings and the state
        carry over; :meth:`follow_refusals` and the failure record start
        afresh.  Nothing is sent for you: an emergency stop stays engaged and
        a disabled arm stays disabled.  The controller may have restarted or
        been moved by someone else meanwhile, so read the state afresh
        (:meth:`wait_for_next_state`) and check the arms before the next
        move."""
        self._connection.reconnect(float(timeout))

    def set_state_resume(self, silence: float = 0.5) -> None:
        """Opt-in for programs that watch the state: after ``silence`` seconds
        without a state (0.1 to 60) the hello is said again every ``silence``
        seconds until states come back by themselves (a restarted controller
        has forgotten this client).  Commands are not resumed: after a lost
        connection they raise :class:`ConnectionLostError` until
        :meth:`reconnect`.  ``0`` turns it off."""
        self._connection.set_state_resume(float(silence))

    def __enter__(self) -> "Controller":
        return self

    def __exit__(self, *exc_info: object) -> None:
        exc = exc_info[1] if len(exc_info) > 1 else None
        if isinstance(exc, KeyboardInterrupt) and not exc.args:
            # Ctrl-C raised in Python code, not in a call: told here what it stopped.
            text = _zelto._interrupt_text()
            if text:
                exc.args = (text,)
        self.close()

    def __repr__(self) -> str:
        return f"<zelto.Controller {self.address} {'closed' if self.closed else 'open'}>"

    # -- arm control and information ---------------------------------------

    def info(self) -> ControllerInfo:
        """The robot model and controller software version."""
        return ControllerInfo(*self._connection.info())

    def enable(self, arm: Union[Arm, int]) -> None:
        """Enables an arm."""
        self._connection.enable(_arm(arm), True)

    def disable(self, arm: Union[Arm, int]) -> None:
        """Disables an arm."""
        self._connection.enable(_arm(arm), False)

    def emergency_stop(self, arm: Union[Arm, int]) -> None:
        """Engages an arm's emergency stop; never waits behind a move in progress."""
        self._connection.emergency_stop(_arm(arm), True)

    def release_emergency_stop(self, arm: Union[Arm, int]) -> None:
        """Releases an arm's emergency stop."""
        self._connection.emergency_stop(_arm(arm), False)

    def set_zero(self, arm: Union[Arm, int]) -> None:
        """Zeroes an arm; succeeds on any answer of the controller."""
        self._connection.set_zero(_arm(arm))

    def clear_errors(self) -> None:
        """Clears the controller's errors; succeeds on any answer of the controller."""
        self._connection.clear_errors()

    # -- motion --------------------------------------------------------------

    def move_joint(self, arm: Union[Arm, int], joints: Sequence[float], *, speed: float = 0.5,
                   acceleration: float = 0.5, block: bool = True) -> None:
        """Moves an arm to seven joint positions.

        With ``block`` (the default) it returns when the controller reports
        the move done (up to ``timeouts.BLOCKING_MOVE_TIMEOUT_MS``); otherwise when the controller accepted it
        (then :meth:`wait_until_settled` waits for the end).  Interrupted by a
        signal, it engages the emergency stops of every arm the program
        commanded before the exception (KeyboardInterrupt) propagates.
        """
        self._connection.move_joint(_arm(arm), _joints(joints), float(speed), float(acceleration), bool(block))

    def move_pose(self, arm: Union[Arm, int], target: PoseLike, *, speed: float = 0.5,
                  acceleration: float = 0.5, block: bool = True) -> None:
        """Moves an arm's tool to a pose (Euler angles optional), as :meth:`move_joint` blocks."""
        position, euler = _pose(target)
        self._connection.move_pose(_arm(arm), position, euler, float(speed), float(acceleration), bool(block))

    def move_linear(self, arm: Union[Arm, int], target: PoseLike, *, speed: float = 0.5,
                    acceleration: float = 0.5, block: bool = True) -> None:
        """Moves an arm's tool along a straight line to a pose, as :meth:`move_pose`."""
        position, euler = _pose(target)
        self._connection.move_linear(_arm(arm), position, euler, float(speed), float(acceleration), bool(block))

    def move_joint_both(self, left: Sequence[float], right: Sequence[float], *, speed: float = 0.5,
                        acceleration: float = 0.5, block: bool = True) -> None:
        """Moves both arms to joint positions as one operation.

        With ``block`` both moves run at once and it returns when both arms
        have arrived; otherwise it returns once both moves were accepted.
        When one arm's move fails, the other arm's emergency stop is engaged
        (without ``block`` only if that arm's move had been started) and the
        error names the arm that failed ("left arm: <reason>; emergency stop
        of the right arm engaged").
        """
        self._connection.move_joint_both(_joints(left, "left joints"), _joints(right, "right joints"), float(speed),
                                         float(acceleration), bool(block))

    def move_pose_both(self, left: PoseLike, right: PoseLike, *, speed: float = 0.5, acceleration: float = 0.5,
                       block: bool = True) -> None:
        """Moves both arms' tools to poses (Euler angles required) as one operation, as :meth:`move_joint_both`."""
        left_position, left_euler = _full_pose(left)
        right_position, right_euler = _full_pose(right)
        self._connection.move_pose_both(left_position, left_euler, right_position, right_euler, float(speed),
                                        float(acceleration), bool(block))

    def joint_follow(self, arm: Union[Arm, int], joints: Sequence[float]) -> None:
        """Streams a joint target; returns as soon as it is sent."""
        self._connection.joint_follow(_arm(arm), _joints(joints))

    def pose_follow(self, arm: Union[Arm, int], target: PoseLike) -> None:
        """Streams a pose target (Euler angles required); returns as soon as it is sent."""
        position, euler = _pose(target)
        if euler is None:
            raise ValueError("a pose-follow target needs Euler angles")
        self._connection.pose_follow(_arm(arm), position, euler)

    def follow_refusals(self, arm: Union[Arm, int]) -> FollowRefusals:
        """How many follow targets of the arm the controller refused, and the latest reason."""
        return FollowRefusals(*self._connection.follow_refusals(_arm(arm)))

    def wait_until_settled(self, arm: Union[Arm, int], target: Sequence[float], *,
                           position_tolerance: Optional[float] = None, velocity_tolerance: float = 1e-3,
                           timeout: float = timeouts.DEFAULT_SETTLE_TIMEOUT_MS / 1000,
                           tolerance: Optional[float] = None) -> State:
        """Waits until a state newer than the call shows the arm at ``target`` and at rest.

        ``target`` is seven joint positions (each within
        ``position_tolerance``, default 1e-3) or a tool position x, y, z
        (within ``position_tolerance`` metres); every joint velocity must lie
        within ``velocity_tolerance``.  ``tolerance`` is the older spelling
        of ``position_tolerance`` (give one, not both).  Returns that state;
        raises :class:`CommandTimeoutError` after ``timeout`` seconds.  The
        wait counts as commanding the arm: a signal during it engages the
        arm's emergency stop first.
        """
        if position_tolerance is not None and tolerance is not None:
            raise TypeError("give position_tolerance or its older spelling tolerance, not both")
        if position_tolerance is None:
            position_tolerance = 1e-3 if tolerance is None else tolerance
        values = [float(v) for v in (target.position if isinstance(target, Pose) else target)]
        return State._from_fields(self._connection.wait_until_settled(
            _arm(arm), values, float(position_tolerance), float(velocity_tolerance), float(timeout)))

    def loop(self, rate_hz: float, duration: Optional[float] = None, *, fifo_priority: Optional[int] = None,
             cpus: Optional[Sequence[int]] = None, lock_memory: bool = False, prefault_stack: int = 0,
             prefault_heap: int = 0, require_realtime: bool = False) -> Loop:
        """Ticks at ``rate_hz`` for ``duration`` seconds (None: until the body
        breaks out): ``for tick in robot.loop(200, 2.0): ...``; see :class:`Loop`.

        Real-time options, applied to the calling thread (the one that
        iterates) before the first tick: ``fifo_priority`` runs it under
        SCHED_FIFO at that priority (1 to 99), ``cpus`` on those CPUs only,
        ``lock_memory`` locks the process's memory (it stays locked),
        ``prefault_stack`` and ``prefault_heap`` touch that many bytes first.
        Each is applied when the system permits it; :attr:`Loop.realtime` says
        what was granted and a refusal is logged.  With ``require_realtime``
        a refusal raises :class:`RealtimeError` instead, before any tick.
        """
        return Loop(_zelto.Loop(self._connection, float(rate_hz), None if duration is None else float(duration),
                                None if fifo_priority is None else int(fifo_priority),
                                None if cpus is None else [int(c) for c in cpus], bool(lock_memory),
                                int(prefault_stack), int(prefault_heap), bool(require_realtime)))

    # -- kinematics and joint limits -------------------------------------------

    def forward_kinematics(self, arm: Union[Arm, int], joints: Sequence[float]) -> Pose:
        """Forward kinematics: the tool pose of seven joint positions.

        Joints outside the arm's current limits raise
        ``InvalidArgumentError("Joint angle out of limit")`` without asking the controller.
        """
        return _to_pose(self._connection.forward_kinematics(_arm(arm), _joints(joints)))

    def inverse_kinematics(self, arm: Union[Arm, int], target: PoseLike,
                           reference: Sequence[float]) -> Tuple[float, ...]:
        """Inverse kinematics: seven joint positions reaching a pose, seeded at
        the reference joints.  A solution outside the current limits raises
        :class:`InvalidArgumentError`."""
        position, euler = _pose(target)
        return tuple(self._connection.inverse_kinematics(_arm(arm), _joints(reference), position, euler))

    def joint_limits(self, arm: Union[Arm, int]) -> JointLimits:
        """The arm's current joint limits."""
        upper, lower = self._connection.joint_limits(_arm(arm))
        return JointLimits(tuple(upper), tuple(lower))

    def default_joint_limits(self, arm: Union[Arm, int]) -> JointLimits:
        """The arm's default joint limits."""
        upper, lower = self._connection.default_joint_limits(_arm(arm))
        return JointLimits(tuple(upper), tuple(lower))

    def set_joint_limits(self, arm: Union[Arm, int], limits: Union[JointLimits, Tuple[Sequence[float], Sequence[float]]]) -> None:
        """Sets the arm's joint limits from a :class:`JointLimits` or an (upper, lower) pair."""
        upper, lower = limits
        self._connection.set_joint_limits(_arm(arm), _joints(upper, "upper limits"), _joints(lower, "lower limits"))

    # -- tool and work frames ------------------------------------------------

    def set_tool_frame(self, arm: Union[Arm, int], name: str, pose: PoseLike) -> None:
        """Defines or replaces a named tool frame (position and Euler angles)."""
        position, euler = _full_pose(pose)
        self._connection.set_tool_frame(_arm(arm), _name(name), position, euler)

    def tool_frame(self, arm: Union[Arm, int], name: str) -> Pose:
        """The pose of a named tool frame."""
        return _to_pose(self._connection.tool_frame(_arm(arm), _name(name)))

    def current_tool_frame(self, arm: Union[Arm, int]) -> ToolFrame:
        """The arm's active tool frame."""
        name, position, euler = self._connection.current_tool_frame(_arm(arm))
        return ToolFrame(name, Pose(Position(*position), Euler(*euler)))

    def select_tool_frame(self, arm: Union[Arm, int], name: str) -> None:
        """Makes a named tool frame the arm's active one."""
        self._connection.select_tool_frame(_arm(arm), _name(name))

    def delete_tool_frame(self, arm: Union[Arm, int], name: str) -> None:
        """Deletes a named tool frame."""
        self._connection.delete_tool_frame(_arm(arm), _name(name))

    def tool_frames(self, arm: Union[Arm, int]) -> List[str]:
        """Names of the arm's tool frames."""
        return self._connection.tool_frames(_arm(arm))

    def set_work_frame(self, arm: Union[Arm, int], name: str, pose: PoseLike) -> None:
        """Defines or replaces a named work frame (position and Euler angles)."""
        position, euler = _full_pose(pose)
        self._connection.set_work_frame(_arm(arm), _name(name), position, euler)

    def work_frame(self, arm: Union[Arm, int], name: str) -> Pose:
        """The pose of a named work frame."""
        return _to_pose(self._connection.work_frame(_arm(arm), _name(name)))

    def select_work_frame(self, arm: Union[Arm, int], name: str) -> None:
        """Makes a named work frame the arm's active one."""
        self._connection.select_work_frame(_arm(arm), _name(name))

    def delete_work_frame(self, arm: Union[Arm, int], name: str) -> None:
        """Deletes a named work frame."""
        self._connection.delete_work_frame(_arm(arm), _name(name))

    def work_frames(self, arm: Union[Arm, int]) -> List[str]:
        """Names of the arm's work frames."""
        return self._connection.work_frames(_arm(arm))

    # -- hands -----------------------------------------------------------------

    def pava_set_position(self, arm: Union[Arm, int], values: Sequence[int]) -> None:
        """Commands the pava hand's six channels to positions (each 0 to 255)."""
        self._connection.pava_set_position(_arm(arm), list(values))

    def pava_set_velocity(self, arm: Union[Arm, int], values: Sequence[int]) -> None:
        """Sets the pava hand's six channel velocities (each 0 to 255)."""
        self._connection.pava_set_velocity(_arm(arm), list(values))

    def pava_set_effort(self, arm: Union[Arm, int], values: Sequence[int]) -> None:
        """Sets the pava hand's six channel efforts (each 0 to 255)."""
        self._connection.pava_set_effort(_arm(arm), list(values))

    def tesk_set_position(self, arm: Union[Arm, int], values: Sequence[int]) -> None:
        """Commands the tesk hand's ten channels to positions (each 0 to 255)."""
        self._connection.tesk_set_position(_arm(arm), list(values))

    def tesk_set_velocity(self, arm: Union[Arm, int], values: Sequence[int]) -> None:
        """Sets the tesk hand's ten channel velocities (each 0 to 255)."""
        self._connection.tesk_set_velocity(_arm(arm), list(values))

    def tesk_set_effort(self, arm: Union[Arm, int], values: Sequence[int]) -> None:
        """Sets the tesk hand's ten channel efforts (each 0 to 255)."""
        self._connection.tesk_set_effort(_arm(arm), list(values))

    def morv_set_all_position(self, arm: Union[Arm, int], values: Sequence[int]) -> None:
        """Commands all five morv fingers: sixteen values (each 0 to 255), four for
        finger 0 and three for each of fingers 1 to 4.  Stops at the first refusal."""
        self._connection.morv_set_all_position(_arm(arm), list(values))

    def morv_set_series_position(self, arm: Union[Arm, int], finger: int, values: Sequence[int]) -> None:
        """Commands one morv finger (0 to 4) with five position values (each 0 to 255)."""
        self._connection.morv_set_series_position(_arm(arm), int(finger), list(values))

    # -- state -----------------------------------------------------------------

    def state(self) -> State:
        """A snapshot of the latest robot state (never waits on the network)."""
        return State._from_fields(self._connection.state())

    def read_state_into(self, record):
        """Copies the latest state into ``record``, a NumPy record of
        :func:`state_dtype` (see :func:`new_state_record`), and returns it:
        one copy and no Python object per field, for loops that read the
        state at a high rate.  Never waits on the network.  Raises
        ValueError for an array of another type."""
        dtype = getattr(record, "dtype", None)
        if dtype is None or (dtype is not _state_dtype and dtype != state_dtype()):
            raise ValueError("read_state_into needs a record of zelto.state_dtype()")
        self._connection.read_state_into(record)
        return record

    def wait_for_state(self, timeout: float = 1.0, max_age: Optional[float] = None) -> State:
        """The first state of this connection: at once when one has arrived
        (and, with ``max_age``, is at most that many seconds old), else as soon
        as one does.  Raises :class:`CommandTimeoutError` after ``timeout``
        seconds without one, and :class:`ConnectionLostError` at once when the
        connection cannot receive state (command-only, or the state port could
        not be bound and no state reached it), with the reason.  A connection
        opened after another to the same controller starts from that
        controller's latest state, which may be old; :meth:`wait_for_next_state`
        waits for a new one."""
        return State._from_fields(self._connection.wait_for_state(
            float(timeout), False, None if max_age is None else float(max_age)))

    def wait_for_next_state(self, timeout: float = 1.0, max_age: Optional[float] = None) -> State:
        """The next state: the first received after this call.  Raises
        :class:`CommandTimeoutError` after ``timeout`` seconds, or, with
        ``max_age``, as soon as the latest state (or this call, with none yet)
        is more than ``max_age`` seconds old; :class:`ConnectionLostError` as
        :meth:`wait_for_state`."""
        return State._from_fields(self._connection.wait_for_state(
            float(timeout), True, None if max_age is None else float(max_age)))

    def subscribe(self, callback: StateCallback) -> Subscription:
        """Calls ``callback(state)`` for every :class:`State` this controller
        sends, on the library's state thread, until the returned
        :class:`Subscription` is stopped or the controller is closed."""
        if not callable(callback):
            raise TypeError("the subscription callback must be callable")

        def deliver(raw: dict) -> None:
            try:
                callback(State._from_fields(raw))
            except Exception:
                _log.exception("state callback %r raised", callback)

        subscription = Subscription(self._connection.subscribe(deliver), callback)
        self._subscriptions = [m for m in self._subscriptions if m.active]
        self._subscriptions.append(subscription)
        return subscription

    def record(self, *, fields: Sequence[str] = ("positions",), targets: bool = True, capacity: int = 1_000_000,
               gap: Optional[float] = None, reserve: int = 16384) -> Recording:
        """Starts recording this controller's states (at most ``capacity`` rows)
        and, with ``targets``, the targets sent through it.

        ``fields`` names the state fields to keep, each for both arms
        (``"positions"``) or one (``"left.tool_position"``): positions,
        velocities, efforts, temperatures, tool_position, tool_euler,
        tool_orientation.  ``gap`` is the interval in seconds that counts as a
        gap (None: three median intervals and 50 ms).  Room for ``reserve``
        rows is made at once, so recording allocates nothing until they are
        used.  See :class:`Recording`."""
        if isinstance(fields, str):
            fields = [fields]
        return Recording(_zelto.Recording(self._connection, int(capacity), None if gap is None else float(gap),
                                          [str(f) for f in fields], bool(targets), int(reserve)))

    # -- older spellings, kept so that existing programs keep working ------------

    zero = _alias("zero", set_zero)
    fk = _alias("fk", forward_kinematics)
    ik = _alias("ik", inverse_kinematics)
    monitor = _alias("monitor", subscribe)
    set_pava_position = _alias("set_pava_position", pava_set_position)
    set_pava_velocity = _alias("set_pava_velocity", pava_set_velocity)
    set_pava_effort = _alias("set_pava_effort", pava_set_effort)
    set_tesk_position = _alias("set_tesk_position", tesk_set_position)
    set_tesk_velocity = _alias("set_tesk_velocity", tesk_set_velocity)
    set_tesk_effort = _alias("set_tesk_effort", tesk_set_effort)
    set_morv_position = _alias("set_morv_position", morv_set_all_position)
    set_morv_finger_position = _alias("set_morv_finger_position", morv_set_series_position)


PoseLike = Union[Pose, Tuple[Sequence[float], Optional[Sequence[float]]], Sequence[float]]
"""A :class:`Pose`, a (position, euler) pair, or a bare position."""


def _arm(arm: Union[Arm, int]) -> Arm:
    return Arm(arm)


def _floats(values: Sequence[float], count: int, what: str) -> Tuple[float, ...]:
    out = tuple(float(v) for v in values)
    if len(out) != count:
        raise ValueError(f"{what} need {count} values, got {len(out)}")
    return out


def _joints(values: Sequence[float], what: str = "joints") -> Tuple[float, ...]:
    return _floats(values, JOINTS, what)


def _pose(target: PoseLike) -> Tuple[Tuple[float, ...], Optional[Tuple[float, ...]]]:
    if isinstance(target, Pose) or (len(target) == 2 and not isinstance(target[0], (int, float))):
        position, euler = target
    else:
        position, euler = target, None
    return (_floats(position, 3, "a position"), None if euler is None else _floats(euler, 3, "Euler angles"))


def _full_pose(target: PoseLike) -> Tuple[Tuple[float, ...], Tuple[float, ...]]:
    position, euler = _pose(target)
    if euler is None:
        raise ValueError("a frame needs Euler angles")
    return position, euler


def _to_pose(pair: tuple) -> Pose:
    position, euler = pair
    return Pose(Position(*position), Euler(*euler))


def _name(name: str) -> str:
    if not isinstance(name, str):
        raise TypeError("a frame name is a str")
    if "\0" in name:
        raise ValueError("a frame name cannot hold a NUL character")
    return name
