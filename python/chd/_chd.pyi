"""Type stubs of chd's compiled part (everything is re-exported by the package chd)."""
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

__version__: str

Value = Union[int, float, str, None]

class Error(Exception):
    """A status of the library that holds an error."""
    code: int
    codes: Tuple[int, ...]
    messages: Tuple[str, ...]

class Veto(Exception):
    """Raised by a verification callback to reject: Veto(reason)."""

class ReloadWarning(UserWarning):
    """A reload went through and left orphaned annotations or unsaved edits."""

# Status codes (err.code, err.codes).
PROP_NOT_FOUND: int
PRE_NOTIFY_FAILED: int
POST_NOTIFY_FAILED: int
CHANGE_ALREADY_OPEN: int
NO_CHANGE_OPEN: int
PRE_NOTIFY_RELOAD_FAILED: int
POST_NOTIFY_RELOAD_FAILED: int
RELOAD_ALREADY_OPEN: int
NO_RELOAD_OPEN: int
OBJECT_CHANGES_PENDING: int
RELOAD_WITH_PENDING: int
SAVE_WRITE_FAILED: int
PRE_NOTIFY_SAVE_FAILED: int
POST_NOTIFY_SAVE_FAILED: int
ADD_BA_FAILED: int
REMOVE_BA_FAILED: int
PRE_NOTIFY_CONNECT_FAILED: int
POST_NOTIFY_CONNECT_FAILED: int
PRE_NOTIFY_DISCONNECT_FAILED: int
POST_NOTIFY_DISCONNECT_FAILED: int
BEGIN_NOTIFY_FAILED: int
END_NOTIFY_FAILED: int
VERIFY_PRIM_FAILED: int
VERIFY_IMPLIED_PART_FAILED: int
RECOVERY_FAILED: int
FAILED: int
FIXED_PROP: int
CHANGE_REJECTED: int
EMPTY_CHANGE_QUEUE: int
NOTHING_QUEUED: int
SAVE_REJECTED: int
CONNECT_REJECTED: int
DISCONNECT_REJECTED: int
RECOVERY_DONE: int
NOTHING_TO_RELOAD: int
PARAM_EDIT_REFUSED: int
OPERATION_RUNNING: int
BUSY: int
NOTHING_TO_UNDO: int
NOTHING_TO_REDO: int
HISTORY_ENDED: int
HISTORY_DIVERGED: int
HISTORY_CHANGE_OPEN: int
TEXT_ERROR: int
TEXT_FILE_ERROR: int
IPC_LINK_LOST: int
IPC_CONNECT_FAILED: int
IPC_REFUSED: int
IPC_LISTEN_FAILED: int
IPC_BAD_ADDRESS: int
IPC_BAD_SECRET_FILE: int
IPC_TLS_REFUSED: int
IPC_BAD_TLS_SETTING: int
IPC_PLAIN_TCP_REFUSED: int
IPC_PEER_REFUSED: int
CALLBACK_FAILED: int
VETOED: int
CLOSED: int
BAD_VALUE: int
STALE_OBJECT: int
IN_CALLBACK: int
BAD_ARGUMENT: int
BAD_BYTES: int
TRACE_OPEN_FAILED: int
TRACE_WRITE_FAILED: int
TRACE_NOT_A_TRACE: int
TRACE_RUNNING: int
PASSIVE_ID_STALE: int
JOURNAL_NOT_MATCHING: int
JOURNAL_DAMAGED: int
JOURNAL_WRITE_FAILED: int
NO_JOURNAL: int
RELOAD_BA_ORPHANED: int
WATCH_UNSUPPORTED: int
WATCH_FAILED: int
IMPORT_UPDATE_LOCKED: int
IMPORT_NO_DESIGN: int
IMPORT_BA_TAKEN: int
IMPORT_UPDATE_FAILED: int
# How often to call StoreWatch.changes() when fileno() is -1, in milliseconds.
WATCH_POLL_MS: int

# Kinds of an edit (Edit.kind) and of the operations the brackets name.
ADD_PROP: int
DELETE_PROP: int
CHANGE_PROP: int
ADD_PRIM_PROP: int
DELETE_PRIM_PROP: int
CHANGE_PRIM_PROP: int
ADD_PARAM: int
DELETE_PARAM: int
CHANGE_PARAM: int
CONNECT_BA: int
DISCONNECT_BA: int
MODEL_UPDATE: int
SAVE_VPT: int
# Phases of begin_notify / end_notify.
VERIFY: int
PRE_NOTIFY: int
POST_NOTIFY: int
MAX_PRIORITY: int

def status_text(code: int) -> str: ...

class Object:
    path: str
    name: str
    kind: str
    valid: bool
    parent: Optional[Object]
    model: Optional[Model]
    viewpoint: Viewpoint
    def __getitem__(self, name: str) -> Value: ...
    def __contains__(self, name: str) -> bool: ...
    def get(self, name: str, default: Any = None) -> Any: ...
    def props(self) -> Dict[str, Value]: ...
    def passive_id(self) -> PassiveId: ...

class Model:
    name: str
    path: str
    def touch(self) -> None: ...

class BaManager:
    name: str
    path: str
    index: Optional[int]
    def annotations(self, path: str) -> Dict[str, Value]: ...
    def orphans(self) -> List[Orphan]: ...
    def clear_orphans(self) -> None: ...

class Orphan(NamedTuple):
    path: str
    old_model: str
    new_model: str
    reason: str  # "gone" or "rebound"

class StoreChange(NamedTuple):
    path: str
    version: Optional[str]  # None: removed

class StoreWatch:
    def changes(self) -> List[StoreChange]: ...
    def fileno(self) -> int: ...
    def wait(self, timeout_ms: int = ...) -> List[StoreChange]: ...

class NetlistUpdate(NamedTuple):
    changed: List[str]
    added: List[str]
    removed: List[str]
    ba_added: bool

class Viewpoint:
    name: str
    path: str
    root: Optional[Object]
    ba_managers: List[BaManager]
    params: Dict[str, Value]
    import_summary: Dict[str, Any]
    def find(self, path: str, kind: Optional[str] = None) -> Optional[Object]: ...
    def model(self, name: str) -> Optional[Model]: ...
    def new_ba_manager(self, name: str) -> BaManager: ...
    def watch(self) -> StoreWatch: ...

class Edit:
    path: str
    name: str
    old: Value
    new: Value
    kind: int
    point: bool
    conn_change: bool
    undo: bool
    redo: bool
    object: Optional[Object]

class DeletedId:
    kind: str
    number: int
    path: str

class PassiveId:
    path: str
    kind: Optional[str]
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes) -> PassiveId: ...

class Change:
    open: bool
    def __enter__(self) -> Change: ...
    def __exit__(self, type: Any, value: Any, tb: Any) -> bool: ...
    def set(self, obj: Object, name: str, value: Value, point: bool = False,
            override_fixed: bool = False) -> None: ...
    def add(self, obj: Object, name: str, value: Value, point: bool = False) -> None: ...
    def delete(self, obj: Object, name: str, point: bool = False) -> None: ...
    def set_param(self, name: str, value: Value) -> None: ...
    def add_param(self, name: str, value: Value) -> None: ...
    def delete_param(self, name: str) -> None: ...
    def set_prim(self, name: str, value: Value) -> None: ...
    def commit(self) -> None: ...
    def discard(self) -> None: ...

class Client:
    name: str
    pre: int
    post: int
    closed: bool
    def change(self, ba: int = 0, clear_ba: bool = False) -> Change: ...
    def save(self, flag: bool = True) -> None: ...
    def undo(self) -> None: ...
    def redo(self) -> None: ...
    def connect_ba(self, manager: BaManager, write: bool = True,
                   index: Optional[int] = None) -> None: ...
    def disconnect_ba(self, manager: BaManager) -> None: ...
    def reload(self, models: Sequence[Model] = ..., objects: Sequence[Object] = ...) -> None: ...
    def reload_changed(self) -> int: ...
    def add_status(self, err: Error) -> None: ...
    def status_queue(self) -> List[Error]: ...
    def clear_status_queue(self) -> None: ...
    def queue_model(self, model: Model) -> None: ...
    def announce_deletion(self, obj: Object) -> None: ...
    def close(self) -> None: ...

class Session:
    name: str
    viewpoint: Viewpoint
    closed: bool
    clients: List[Client]
    timing: bool
    journal: bool
    address: Optional[str]
    connected: bool
    slave_count: int
    def __init__(self, viewpoint: Viewpoint, name: str = "session", *,
                 listen: Optional[str] = None, **link: Any) -> None: ...
    def client(self, name: str, pre: int = 0, post: int = 0, *,
               verify: Optional[Callable[[Edit], Any]] = None,
               pre_notify: Optional[Callable[[Edit], Any]] = None,
               post_notify: Optional[Callable[[Edit], Any]] = None,
               begin_notify: Optional[Callable[[int, int], Any]] = None,
               end_notify: Optional[Callable[[int, int], Any]] = None,
               recover: Optional[Callable[[], Any]] = None,
               verify_save: Optional[Callable[[bool], Any]] = None,
               pre_notify_save: Optional[Callable[[bool], Any]] = None,
               post_notify_save: Optional[Callable[[bool], Any]] = None,
               verify_conn_ba: Optional[Callable[[int], Any]] = None,
               pre_notify_conn_ba: Optional[Callable[[int], Any]] = None,
               post_notify_conn_ba: Optional[Callable[[int], Any]] = None,
               verify_reload: Optional[Callable[[Model], Any]] = None,
               pre_notify_reload: Optional[Callable[[Object], Any]] = None,
               post_notify_reload: Optional[Callable[[Object], Any]] = None,
               being_deleted: Optional[Callable[[DeletedId], Any]] = None,
               model_used_by_primitive: Optional[Callable[[Object, Model], Any]] = None,
               verify_prim_model_update: Optional[Callable[[Object], Any]] = None,
               verify_implied_part_update: Optional[Callable[[Object], Any]] = None,
               ) -> Client: ...
    def resolve(self, pid: PassiveId, *, strict: bool = False) -> Optional[Object]: ...
    def reload_changed(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> Session: ...
    def __exit__(self, type: Any, value: Any, tb: Any) -> bool: ...
    @staticmethod
    def connect(address: str, viewpoint: Viewpoint, name: str = "session", *,
                skip_shipping: bool = False, **link: Any) -> Session: ...
    def poll(self) -> None: ...
    def run_for(self, ms: int) -> None: ...
    def run_until(self, done: Callable[[], Any], ms: int) -> bool: ...

def load_design(text: Optional[str] = None, *, file: Optional[str] = None,
                store: Optional[str] = None, path: Optional[str] = None,
                library: str = "/design") -> Viewpoint: ...
def import_netlist(json: Optional[str] = None, *, file: Optional[str] = None, top: str = "",
                   library: str = "/design", ba_manager: str = "edits",
                   require_modules: bool = False, store: Optional[str] = None) -> Viewpoint: ...
def update_netlist(json: Optional[str] = None, *, file: Optional[str] = None, store: str,
                   top: str = "", library: str = "/design", ba_manager: str = "",
                   require_modules: bool = False) -> NetlistUpdate: ...
def store_entries(file: str) -> List[Dict[str, Any]]: ...
def store_locks(file: str) -> List[Dict[str, Any]]: ...
def store_check(file: str) -> List[str]: ...
def store_salvage(file: str, path: str) -> None: ...

class Trace:
    path: str
    def __enter__(self) -> Trace: ...
    def __exit__(self, type: Any, value: Any, tb: Any) -> bool: ...

def trace(path: str, *, process_name: Optional[str] = None) -> Trace: ...
def trace_start(path: str) -> None: ...
def trace_stop() -> None: ...
def trace_flush() -> None: ...
def trace_running() -> bool: ...
def trace_name_process(name: str) -> None: ...
