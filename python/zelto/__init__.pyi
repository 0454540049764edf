"""Drive a networked dual-arm robot controller from Python."""

import enum
from typing import Any, Callable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import timeouts as timeouts

__version__: str
JOINTS: int

class ZeltoError(Exception):
    """A controller operation failed; str(error) is the reason."""

    reason: str
    kind: str
    def __init__(self, reason: str = ..., kind: str = ...) -> None: ...

class RefusedError(ZeltoError):
    """The controller answered and refused; the message is its reason."""

class CommandTimeoutError(ZeltoError, TimeoutError):
    """No answer in time, or a wait ran out."""

class ConnectionLostError(ZeltoError, ConnectionError):
    """Not connected, lost, closed, or the request could not be sent."""

class NotSentError(CommandTimeoutError):
    """The call's time-out ran out while an earlier call of its service waited: nothing was sent."""

class InvalidArgumentError(ZeltoError, ValueError):
    """Refused by the library: a bad value, out of limits, not finite, a request too long; all before
    sending, except an inverse kinematics solution outside the limits and a reply longer than the
    call's buffer."""

class TooLongError(InvalidArgumentError):
    """A request too long to send, or a reply longer than the call's buffer."""

class BadReplyError(ZeltoError):
    """A reply arrived but could not be read: not JSON, or without a member the call needs."""

class CallInterruptedError(ZeltoError):
    """The call was interrupted while it waited and gave up at once."""

class RealtimeError(ZeltoError):
    """A loop's required real-time options were refused, before its first tick; kind is the report."""

class Arm(enum.IntEnum):
    """The arm an operation addresses."""

    LEFT = 0
    RIGHT = 1

class Position(NamedTuple):
    """Cartesian position, in the controller's units."""

    x: float
    y: float
    z: float

class Euler(NamedTuple):
    """Three rotation angles about x, y and z."""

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
    """A position and, optionally, Euler angles."""

    position: Position
    euler: Optional[Euler] = ...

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
    nanosec: int
    frame_id: str

class ToolFrame(NamedTuple):
    """The active tool frame of an arm: its name (None if unnamed) and pose."""

    name: Optional[str]
    pose: Pose

class ArmState:
    """State of one arm, as the controller last reported it."""

    names: Tuple[str, ...]
    positions: Tuple[float, ...]
    velocities: Tuple[float, ...]
    efforts: Tuple[float, ...]
    temperatures: Tuple[float, ...]
    header: Header
    position: Position
    euler: Euler
    orientation: Orientation
    def __init__(self, names: Tuple[str, ...], positions: Tuple[float, ...], velocities: Tuple[float, ...],
                 efforts: Tuple[float, ...], temperatures: Tuple[float, ...], header: Optional[Header] = ...,
                 position: Optional[Position] = ..., euler: Optional[Euler] = ...,
                 orientation: Optional[Orientation] = ..., *, stamp_sec: Optional[int] = ...,
                 stamp_nanosec: Optional[int] = ..., frame_id: Optional[str] = ...,
                 pose: Optional[Pose] = ...) -> None:
        """header, position and euler, or the older stamp_sec, stamp_nanosec, frame_id and pose."""
    @property
    def pose(self) -> Pose:
        """Older spelling: position with euler as a Pose."""
    @property
    def stamp_sec(self) -> int:
        """Older spelling of header.sec."""
    @property
    def stamp_nanosec(self) -> int:
        """Older spelling of header.nanosec."""
    @property
    def frame_id(self) -> str:
        """Older spelling of header.frame_id."""

class State:
    """A snapshot of the whole robot; all zeros before the first state arrives."""

    left: ArmState
    right: ArmState
    timestamp: int
    received_at: float
    def __init__(self, left: ArmState, right: ArmState, timestamp: int, received_at: float = ...) -> None: ...
    @property
    def age(self) -> float:
        """Seconds since it was received; infinite before the first state."""
    def arm(self, arm: Union[Arm, int]) -> ArmState:
        """The state of one arm."""

def state_dtype() -> Any:
    """The NumPy structured type of one state record (needs numpy)."""
def new_state_record() -> Any:
    """A zeroed record of state_dtype(), for Controller.read_state_into."""

RobotState = State
"""Older name of State."""

StateCallback = Callable[[State], None]
PoseLike = Union[Pose, Tuple[Sequence[float], Optional[Sequence[float]]], Sequence[float]]
"""A Pose, a (position, euler) pair, or a bare position (no angles sent)."""

class FollowRefusals(NamedTuple):
    """Follow targets of one arm that the controller refused."""

    count: int
    reason: str

class Tick(NamedTuple):
    """One tick of Controller.loop()."""

    index: int
    time: float
    overruns: int

class RealtimeSetting(NamedTuple):
    """One real-time setting of a loop: asked for, granted, and what was granted or why not."""

    asked: bool
    granted: bool
    detail: str

class RealtimeReport(NamedTuple):
    """What a loop's real-time options asked of the system and got."""

    scheduling: RealtimeSetting
    affinity: RealtimeSetting
    memory: RealtimeSetting
    @property
    def all_granted(self) -> bool:
        """True when everything asked was granted."""

class JointSample(NamedTuple):
    """One recorded state: arrival time and both arms' joint positions."""

    time: float
    left: Tuple[float, ...]
    right: Tuple[float, ...]

RecordedSample = JointSample
"""Older name of JointSample."""

class SentTarget(NamedTuple):
    """A follow or move target the program sent, as a Recording keeps it."""

    time: float
    arm: Arm
    kind: str
    joints: Optional[Tuple[float, ...]]
    pose: Optional[Pose]

class JointTracking(NamedTuple):
    """Per-joint error between measured positions and the joint targets sent."""

    max: Tuple[float, ...]
    rms: Tuple[float, ...]
    rows: int

class ToolTracking(NamedTuple):
    """Error between the measured tool position and the pose targets sent."""

    max: Tuple[float, ...]
    rms: Tuple[float, ...]
    max_distance: float
    rms_distance: float
    rows: int

class Loop:
    """Ticks at a fixed rate: for tick in loop."""

    def __iter__(self) -> Iterator[Tick]: ...
    def stop(self) -> None:
        """Ends the iteration before the next tick."""
    @property
    def ticks(self) -> int:
        """Ticks handed out so far."""
    @property
    def overruns(self) -> int:
        """Ticks whose body ran past the next deadline."""
    @property
    def worst_lateness(self) -> float:
        """The latest a tick came after its deadline, in seconds."""
    @property
    def realtime(self) -> RealtimeReport:
        """What the real-time options asked and got."""

class Recording:
    """State fields of one controller, beside the targets the program sent."""

    def stop(self) -> None:
        """Stops recording; idempotent."""
    @property
    def recording(self) -> bool:
        """True until stop()."""
    def samples(self) -> List[JointSample]:
        """The samples so far."""
    def gaps(self) -> List[Tuple[int, float, float]]:
        """(index of the first sample after the gap, its start, its end) for each gap."""
    def csv(self) -> str:
        """The CSV text of the rows so far."""
    def columns(self) -> List[str]:
        """The names of the CSV columns, which are those of to_numpy() too."""
    def targets(self) -> List[SentTarget]:
        """The targets sent so far, in order of their send times."""
    def joint_tracking(self, arm: ArmLike) -> JointTracking:
        """Per-joint error of the arm's positions against the joint targets sent to it."""
    def tool_tracking(self, arm: ArmLike) -> ToolTracking:
        """Error of the arm's tool position against the pose targets sent to it."""
    def write_csv(self, path: str) -> None:
        """Writes csv() to a file."""
    def to_numpy(self) -> Any:
        """The CSV table as a numpy array (NaN for an empty cell); needs numpy."""
    def __enter__(self) -> "Recording": ...
    def __exit__(self, *exc_info: object) -> None: ...

class Subscription:
    """Delivery of robot states to a callable on the library's state thread."""

    callback: StateCallback
    @property
    def active(self) -> bool:
        """True until stop() ran or the controller was closed."""
    def stop(self) -> None:
        """Stops delivery; on return the callable is not called again."""
    def __enter__(self) -> "Subscription": ...
    def __exit__(self, *exc_info: object) -> None: ...

Monitor = Subscription
"""Older name of Subscription."""

ArmLike = Union[Arm, int]

class Controller:
    """One connection to a controller; a context manager that disconnects on exit."""

    def __init__(self, address: str = ..., *, command_only: bool = ...) -> None:
        """Connects (waiting up to 3 s) or raises ConnectionLostError."""
    @property
    def address(self) -> str:
        """The controller's IPv4 address text."""
    @property
    def closed(self) -> bool:
        """True once close() ran."""
    @property
    def command_only(self) -> bool:
        """True for a connection opened with command_only=True."""
    @property
    def last_error(self) -> str:
        """The library's last-error text for this connection."""
    def close(self) -> None:
        """Stops this controller's subscriptions and disconnects; idempotent."""
    def reconnect(self, timeout: float = ...) -> None:
        """A new connection to the same address in place of this one; nothing is re-sent."""
    def set_state_resume(self, silence: float = ...) -> None:
        """Opt-in: the state stream resumes by itself after a controller restart."""
    def __enter__(self) -> "Controller": ...
    def __exit__(self, *exc_info: object) -> None: ...

    def info(self) -> ControllerInfo:
        """The robot model and controller software version."""
    def enable(self, arm: ArmLike) -> None:
        """Enables an arm."""
    def disable(self, arm: ArmLike) -> None:
        """Disables an arm."""
    def emergency_stop(self, arm: ArmLike) -> None:
        """Engages an arm's emergency stop; never waits behind a move in progress."""
    def release_emergency_stop(self, arm: ArmLike) -> None:
        """Releases an arm's emergency stop."""
    def set_zero(self, arm: ArmLike) -> None:
        """Zeroes an arm."""
    def clear_errors(self) -> None:
        """Clears the controller's errors."""

    def move_joint(self, arm: ArmLike, joints: Sequence[float], *, speed: float = ..., acceleration: float = ...,
                   block: bool = ...) -> None:
        """Moves an arm to seven joint positions; blocks until done unless block=False."""
    def move_pose(self, arm: ArmLike, target: PoseLike, *, speed: float = ..., acceleration: float = ...,
                  block: bool = ...) -> None:
        """Moves an arm's tool to a pose (Euler angles optional)."""
    def move_linear(self, arm: ArmLike, target: PoseLike, *, speed: float = ..., acceleration: float = ...,
                    block: bool = ...) -> None:
        """Moves an arm's tool along a straight line to a pose."""
    def move_joint_both(self, left: Sequence[float], right: Sequence[float], *, speed: float = ...,
                        acceleration: float = ..., block: bool = ...) -> None:
        """Moves both arms as one operation; a failure of one stops the other."""
    def move_pose_both(self, left: PoseLike, right: PoseLike, *, speed: float = ..., acceleration: float = ...,
                       block: bool = ...) -> None:
        """Moves both tools to poses as one operation; a failure of one stops the other."""
    def joint_follow(self, arm: ArmLike, joints: Sequence[float]) -> None:
        """Streams a joint target; returns as soon as it is sent."""
    def pose_follow(self, arm: ArmLike, target: PoseLike) -> None:
        """Streams a pose target (Euler angles required)."""
    def follow_refusals(self, arm: ArmLike) -> FollowRefusals:
        """How many follow targets of the arm the controller refused, and the latest reason."""
    def wait_until_settled(self, arm: ArmLike, target: Sequence[float], *, position_tolerance: Optional[float] = ...,
                           velocity_tolerance: float = ..., timeout: float = ...,
                           tolerance: Optional[float] = ...) -> State:
        """Waits until a newer state shows the arm at the target (7 joints or a tool position) and at rest."""
    def loop(self, rate_hz: float, duration: Optional[float] = ..., *, fifo_priority: Optional[int] = ...,
             cpus: Optional[Sequence[int]] = ..., lock_memory: bool = ..., prefault_stack: int = ...,
             prefault_heap: int = ..., require_realtime: bool = ...) -> Loop:
        """Ticks at rate_hz for duration seconds (None: until the body breaks out), with real-time options."""

    def forward_kinematics(self, arm: ArmLike, joints: Sequence[float]) -> Pose:
        """Forward kinematics: the tool pose of seven joint positions."""
    def inverse_kinematics(self, arm: ArmLike, target: PoseLike, reference: Sequence[float]) -> Tuple[float, ...]:
        """Inverse kinematics seeded at the reference joints."""
    def joint_limits(self, arm: ArmLike) -> JointLimits:
        """The arm's current joint limits."""
    def default_joint_limits(self, arm: ArmLike) -> JointLimits:
        """The arm's default joint limits."""
    def set_joint_limits(self, arm: ArmLike,
                         limits: Union[JointLimits, Tuple[Sequence[float], Sequence[float]]]) -> None:
        """Sets the arm's joint limits."""

    def set_tool_frame(self, arm: ArmLike, name: str, pose: PoseLike) -> None:
        """Defines or replaces a named tool frame."""
    def tool_frame(self, arm: ArmLike, name: str) -> Pose:
        """The pose of a named tool frame."""
    def current_tool_frame(self, arm: ArmLike) -> ToolFrame:
        """The arm's active tool frame."""
    def select_tool_frame(self, arm: ArmLike, name: str) -> None:
        """Makes a named tool frame the active one."""
    def delete_tool_frame(self, arm: ArmLike, name: str) -> None:
        """Deletes a named tool frame."""
    def tool_frames(self, arm: ArmLike) -> List[str]:
        """Names of the arm's tool frames."""
    def set_work_frame(self, arm: ArmLike, name: str, pose: PoseLike) -> None:
        """Defines or replaces a named work frame."""
    def work_frame(self, arm: ArmLike, name: str) -> Pose:
        """The pose of a named work frame."""
    def select_work_frame(self, arm: ArmLike, name: str) -> None:
        """Makes a named work frame the active one."""
    def delete_work_frame(self, arm: ArmLike, name: str) -> None:
        """Deletes a named work frame."""
    def work_frames(self, arm: ArmLike) -> List[str]:
        """Names of the arm's work frames."""

    def pava_set_position(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Six pava hand position values, each 0 to 255."""
    def pava_set_velocity(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Six pava hand velocity values, each 0 to 255."""
    def pava_set_effort(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Six pava hand effort values, each 0 to 255."""
    def tesk_set_position(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Ten tesk hand position values, each 0 to 255."""
    def tesk_set_velocity(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Ten tesk hand velocity values, each 0 to 255."""
    def tesk_set_effort(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Ten tesk hand effort values, each 0 to 255."""
    def morv_set_all_position(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Sixteen morv hand position values for all five fingers, each 0 to 255."""
    def morv_set_series_position(self, arm: ArmLike, finger: int, values: Sequence[int]) -> None:
        """Five morv position values for one finger (0 to 4)."""

    def state(self) -> State:
        """A snapshot of the latest robot state (never waits on the network)."""
    def read_state_into(self, record: Any) -> Any:
        """Copies the latest state into a record of state_dtype() and returns it."""
    def wait_for_state(self, timeout: float = ..., max_age: Optional[float] = ...) -> State:
        """The first state of this connection; raises CommandTimeoutError without one in time."""
    def wait_for_next_state(self, timeout: float = ..., max_age: Optional[float] = ...) -> State:
        """The next state received after the call; with max_age it fails once the latest is older."""
    def subscribe(self, callback: StateCallback) -> Subscription:
        """Calls callback(state) on the library's state thread for every state of this controller."""
    def record(self, *, fields: Sequence[str] = ..., targets: bool = ..., capacity: int = ...,
               gap: Optional[float] = ..., reserve: int = ...) -> Recording:
        """Starts recording this controller's state fields and the targets sent through it."""

    # Older spellings, kept as aliases of the methods named in their docs.
    def zero(self, arm: ArmLike) -> None:
        """Older spelling of set_zero."""
    def fk(self, arm: ArmLike, joints: Sequence[float]) -> Pose:
        """Older spelling of forward_kinematics."""
    def ik(self, arm: ArmLike, target: PoseLike, reference: Sequence[float]) -> Tuple[float, ...]:
        """Older spelling of inverse_kinematics."""
    def monitor(self, callback: StateCallback) -> Subscription:
        """Older spelling of subscribe."""
    def set_pava_position(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Older spelling of pava_set_position."""
    def set_pava_velocity(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Older spelling of pava_set_velocity."""
    def set_pava_effort(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Older spelling of pava_set_effort."""
    def set_tesk_position(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Older spelling of tesk_set_position."""
    def set_tesk_velocity(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Older spelling of tesk_set_velocity."""
    def set_tesk_effort(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Older spelling of tesk_set_effort."""
    def set_morv_position(self, arm: ArmLike, values: Sequence[int]) -> None:
        """Older spelling of morv_set_all_position."""
    def set_morv_finger_position(self, arm: ArmLike, finger: int, values: Sequence[int]) -> None:
        """Older spelling of morv_set_series_position."""
