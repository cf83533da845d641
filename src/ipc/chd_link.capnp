# The messages of the link between a distributor in one process and the master in another.
#
# Objects cross by name, never by pointer: a design object by its path in the design tree and
# the kind of lookup that finds it again, a model or part by its store path and uid, a
# back-annotation manager by its store path. Each process resolves the names in its own design
# data. Every slave call carries the caller's status and answers the status as the callee left
# it, so codes and arguments travel whole.
@0xc7d4a1e2b3f40561;

struct StatusArg {
  union {
    none @0 :Void;
    long @1 :Int64;
    text @2 :Text;
    nullText @3 :Void;
  }
}

struct StatusMsg {
  code @0 :UInt32;
  args @1 :List(StatusArg);
  noChain @2 :Bool;
}

# Messages oldest first.
struct Status {
  msgs @0 :List(StatusMsg);
}

# A design cursor: null, or a path looked up with kind (0 net, 1 pin, 2 instance).
struct Cursor {
  isNull @0 :Bool;
  path @1 :Text;
  kind @2 :Int32;
}

struct Prop {
  name @0 :Text;
  hasName @1 :Bool;
  type @2 :Int32;
  text @3 :Text;
  int @4 :Int64;
  real @5 :Float64;
}

struct ChangeItem {
  cursor @0 :Cursor;
  oldProp @1 :Prop;
  newProp @2 :Prop;
  point @3 :Bool;
  changeType @4 :Int32;
  connChange @5 :Bool;
  primException @6 :Bool;
  baMgrId @7 :Int64;
}

struct ChangeQueue {
  present @0 :Bool;
  baMgrId @1 :Int64;
  primOrParam @2 :Bool;
  clearBa @3 :Bool;
  items @4 :List(ChangeItem);
  # The history's mark of the queue: 0 a fresh change, 1 an undo, 2 a redo, of the entry
  # numbered historySerial; historyWho names the tool that started it.
  historyStep @5 :Int32;
  historySerial @6 :UInt64;
  historyWho @7 :Text;
}

# A stored object (model, part, symbol, back-annotation manager) by path and uid.
struct StoredRef {
  isNull @0 :Bool;
  path @1 :Text;
  uid @2 :Text;
}

struct ReloadList {
  present @0 :Bool;
  reloadOption @1 :Int32;
  refs @2 :List(StoredRef);
}

struct CursorList {
  present @0 :Bool;
  cursors @1 :List(Cursor);
}

struct TrovId {
  kind @0 :Int32;
  number @1 :Int64;
  path @2 :Text;
}

struct StatusQueue {
  present @0 :Bool;
  statuses @1 :List(Status);
}

# Why a process did not run a call it was sent. The codes of a refusal also travel in the
# status a call answers (where it has one); this says which refusal it is without reading them.
enum Refusal {
  none @0;
  # The callee no longer counts the caller's link (the peer was lost, or its distributor went).
  dropped @1;
  # The call would start an operation from a callback of one that lets no other start.
  nested @2;
  # The caller's turn did not come within the timeout; nothing was applied.
  busy @3;
}

# What every call answers beside its own result: the status as the callee left it and the
# timing lines the callee wrote for the caller's transcript.
# quietKnown: the callee's distributor says, as it stands after the call, at which priorities a
# property change's pre- and post-notification would do nothing there (bit p for priority p:
# nobody listens and nothing is left to prepare or refuse), so that the master leaves those
# calls out. A peer that does not set it is called at every priority.
struct Outcome {
  status @0 :Status;
  lines @1 :Text;
  quietKnown @2 :Bool;
  quietPre @3 :UInt64;
  quietPost @4 :UInt64;
  # No client of the callee's distributor answers the primitive questions of a model update, as
  # it stands after the call: the master asks it none for the rest of that operation. A peer
  # that does not set it is asked every one.
  noPrimClients @5 :Bool;
  refusal @6 :Refusal;
  # The callee flushed its change queue with this call (see postnotify): the master leaves out
  # the rest of that distributor's post-notification and its final flush.
  flushed @7 :Bool;
}

# Calls the master's process makes on one remote distributor (its link's slave side).
interface Slave {
  changes @0 (queue :ChangeQueue, status :Status, timing :Bool) -> (outcome :Outcome);
  verify @1 (change :Int32, status :Status, timing :Bool) -> (outcome :Outcome);
  prenotify @2 (change :Int32, priority :Int32, status :Status, timing :Bool) -> (outcome :Outcome);
  # flushIfLast: nothing that the master's process does after this call until the operation's
  # final flush can reach this distributor (the slaves after it have nobody to post-notify);
  # when nobody listens here at a higher priority either, the callee flushes its change queue
  # at once and says so (flushed), which saves the flush's round trip.
  postnotify @3 (change :Int32, priority :Int32, status :Status, timing :Bool, flushIfLast :Bool) -> (outcome :Outcome);
  install @4 (change :Int32, status :Status, timing :Bool) -> (outcome :Outcome);
  flushChangeQueue @5 (status :Status) -> (outcome :Outcome);
  verifyPrimUpdate @6 (cursor :Cursor, status :Status, timing :Bool) -> (outcome :Outcome, answer :ReloadList);
  verifyImpliedPartUpdate @7 (cursor :Cursor, status :Status, timing :Bool) -> (outcome :Outcome, answer :ReloadList);
  verifyModelUsedByPrimitive @8 (cursor :Cursor, model :StoredRef, status :Status, timing :Bool) -> (outcome :Outcome, answer :ReloadList);
  shipModels @9 (models :ReloadList, parts :ReloadList, status :Status) -> (outcome :Outcome);
  shipCursors @10 (cursors :CursorList, status :Status) -> (outcome :Outcome);
  verifyReload @11 (status :Status, timing :Bool) -> (outcome :Outcome, answer :ReloadList);
  flushReloadQueue @12 (status :Status) -> (outcome :Outcome);
  verifySave @13 (flag :Bool, status :Status, timing :Bool) -> (outcome :Outcome);
  prenotifySave @14 (flag :Bool, priority :Int32, status :Status, timing :Bool) -> (outcome :Outcome);
  postnotifySave @15 (flag :Bool, priority :Int32, status :Status, timing :Bool) -> (outcome :Outcome);
  installConnect @16 (change :Int32, ba :StoredRef, status :Status, flag :Bool, index :Int64) -> (outcome :Outcome);
  # blocking: an operation runs in the master's process that lets no other start (a deletion
  # notice sent from one of its callbacks).
  deletion @17 (id :TrovId, blocking :Bool) -> (refusal :Refusal);
  clearStatusQueue @18 () -> (refusal :Refusal);
  disconnectStatusQueue @19 () -> (refusal :Refusal);
  getStatusQueue @20 () -> (queue :StatusQueue, refusal :Refusal);
  errorRecovery @21 (status :Status) -> (outcome :Outcome);
  # A bare round trip that reaches no distributor, for measuring the link against the transport.
  ping @22 (value :UInt64) -> (value :UInt64);
  # Whether the callee finds the stored object (a back-annotation manager to connect or
  # disconnect): the status says why not.
  findStored @23 (ref :StoredRef, status :Status) -> (outcome :Outcome);
  # The primitive questions of a whole-design reload at once (verifyPrimUpdate for each cursor,
  # in order, on the status each leaves), up to the first that leaves an error: asked says how
  # many were asked, answers holds theirs; the outcome's status is the one the last leaves.
  verifyPrimUpdates @24 (cursors :List(Cursor), status :Status, timing :Bool) -> (outcome :Outcome, answers :List(ReloadList), asked :UInt32);
}

# Calls a remote distributor's link makes on the master (its master side). nested: the caller
# makes the call from inside a call of the master's process (a callback), so the master runs
# it at once; any other call waits until the master's process is between operations.
interface Master {
  changes @0 (queue :ChangeQueue, status :Status, nested :Bool) -> (status :Status, refusal :Refusal);
  reload @1 (models :ReloadList, cursors :CursorList, status :Status, nested :Bool) -> (status :Status, refusal :Refusal);
  saveVpt @2 (flag :Bool, status :Status, nested :Bool) -> (status :Status, refusal :Refusal);
  connBa @3 (change :Int32, ba :StoredRef, status :Status, flag :Bool, index :Int64, nested :Bool) -> (status :Status, refusal :Refusal);
  deletion @4 (id :TrovId, nested :Bool) -> (refusal :Refusal);
  clearStatusQueue @5 (nested :Bool) -> (refusal :Refusal);
  disconnectStatusQueue @6 (nested :Bool) -> (refusal :Refusal);
  getStatusQueue @7 (nested :Bool) -> (queue :StatusQueue, refusal :Refusal);
  register @8 (skipShipping :Bool) -> (refusal :Refusal);
  unregister @9 () -> (refusal :Refusal);
  # A bare round trip that reaches no distributor, for measuring the link against the transport.
  ping @10 (value :UInt64) -> (value :UInt64);
}

# The first capability of a connection to the master's process: nothing else is reachable
# until the peer has proved that it holds the shared secret, which never crosses the connection.
# The client sends a fresh nonce; the server answers a fresh nonce of its own and its proof
# (HMAC-SHA256 under the secret of the server's label, the client's nonce, the server's nonce);
# the client checks it and opens with its own proof (the client's label, the server's nonce,
# the client's nonce). Labels "chd-ipc/1 server proof" and "chd-ipc/1 client proof", each with
# its terminating zero byte; nonces and proofs of 32 bytes. One challenge per connection; a server without a secret answers empty
# data and opens for anyone who reaches it.
interface Gate {
  open @0 (proof :Data, name :Text, slave :Slave) -> (master :Master);
  challenge @1 (clientNonce :Data) -> (serverNonce :Data, serverProof :Data);
}
