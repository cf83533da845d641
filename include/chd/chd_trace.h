/// \file chd/chd_trace.h
/// A trace of where an operation's time goes, written as Chrome trace-event JSON (the JSON
/// Object Format: {"traceEvents":[...]}) that Perfetto (ui.perfetto.dev) and the browsers'
/// trace viewers open.
///
/// While a trace runs, every change, reload, save, connect and disconnect leaves one complete
/// event ("ph":"X", microseconds on CLOCK_MONOTONIC) for the operation, one for each of its
/// phases (hand-out, verify, pre-notify, install, post-notify, save, recovery) and one for each
/// client's pass of a phase (its bracket, begin_notify to end_notify, with the callbacks inside,
/// timed as the transcript's client line), named
/// after the client and the callback, its args carrying the priority, the distributor and the
/// operation kind. Events carry this process's pid and the calling thread's tid; a metadata
/// event names the process after the tool (its program name, or chd_trace_name_process).
///
/// Several processes may trace into one file (tools on one link, each started with the same
/// CHD_TRACE): a trace started on a file that another live process traces into joins it, and
/// each process appends whole events under a lock on the file, so one file holds every
/// process's track, on one clock. A file nobody traces into is started afresh; a file that is
/// not a trace is left alone (CHD_TRACE_NOT_A_TRACE).
///
/// The file is valid JSON after every write: each write rewrites the closing brackets behind
/// the events it adds. Events are kept in a buffer allocated when the trace starts and written
/// when it fills, at the end of an operation when a tenth of a second has passed since the last
/// write, when the trace stops, and when the process exits through exit(). A killed process
/// leaves the file valid, without the events it had not written yet.
///
/// The environment variable CHD_TRACE=FILE starts a trace into FILE when the process builds
/// its first distributor, for any tool; a failure to start it is said in one line through the
/// output sink. The trace costs nothing measurable while none runs.
///
/// Functions of the calling thread, like the rest of the library; none throws.
#ifndef CHD_CHD_TRACE_H
#define CHD_CHD_TRACE_H

#include "chd/chd_export.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"

#include <cstdint>

/// Codes of the trace.
enum : uint32_t {
    CHD_TRACE_OPEN_FAILED = 0x792F0110,   // path, reason
    CHD_TRACE_WRITE_FAILED = 0x792F0111,  // path, reason
    CHD_TRACE_NOT_A_TRACE = 0x792F0112,   // path
    CHD_TRACE_RUNNING = 0x792F0113,       // path of the running trace
};

/// Starts a trace into path (created, or joined when another process traces into it). Answers
/// false, with CHD_TRACE_OPEN_FAILED or CHD_TRACE_NOT_A_TRACE and then CHD_FAILED on status,
/// when the file cannot be used, and with CHD_TRACE_RUNNING when this process traces already.
CHD_EXPORT bool chd_trace_start(Core_rstr const& path, Core_status& status);

/// Writes what the trace still holds and ends it. Answers false, with CHD_TRACE_WRITE_FAILED
/// and CHD_FAILED, when that write failed (the trace ends all the same). Nothing happens when
/// no trace runs.
CHD_EXPORT bool chd_trace_stop(Core_status& status);

/// Writes the buffered events now, the trace going on. False as chd_trace_stop.
CHD_EXPORT bool chd_trace_flush(Core_status& status);

/// True while a trace runs in this process.
CHD_EXPORT bool chd_trace_running();

/// Names this process's track (default, and for an empty name: the program's name); takes
/// effect at once when a trace runs, and for traces started later.
CHD_EXPORT void chd_trace_name_process(Core_rstr const& name);

#endif
