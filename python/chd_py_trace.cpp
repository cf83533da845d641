// The trace from Python: chd.trace(path) as a context manager, and the calls it is made of.
#include "chd_py.h"

#include "chd/chd_trace.h"

namespace chd_py {

namespace {

// Each write may wait on the file's lock, held by another tracing process: the GIL is let go.
template <class F>
bool run_trace(F&& f, Core_status& status) {
    // The destructors run in reverse order, so the GIL is taken back before the guard ends. While
    // f runs, this thread does not hold the GIL, so f may touch no Python object; the callers here
    // pass lambdas that use only C++ values and the status.
    Library_guard guard;
    py::gil_scoped_release unlocked;
    return f(status);
}

void trace_start(std::string const& path) {
    if (path.empty())
        raise_code(CHD_PY_BAD_ARGUMENT, "path", "a trace needs a file");
    Core_status status;
    // The error is raised only after run_trace has returned, since building a Python exception
    // needs the GIL that the call had released.
    if (!run_trace([&](Core_status& s) { return chd_trace_start(Core_rstr(path), s); }, status))
        raise_status(status);
}

void trace_stop() {
    Core_status status;
    if (!run_trace([](Core_status& s) { return chd_trace_stop(s); }, status))
        raise_status(status);
}

// Unlike the start, stop and flush calls, this one keeps the GIL and has no status to turn into an
// exception.
void name_process(std::string const& name) {
    Library_guard guard;
    chd_trace_name_process(Core_rstr(name));
}

// with chd.trace(path): started on entry, stopped on leaving.
struct Trace {
    std::string path;
    py::object process_name;
    // True only between an __enter__ that succeeded and the next __exit__, so it tells whether
    // this object has a trace to stop.
    bool started = false;
};

}  // namespace

void bind_trace(py::module_& m) {
    m.attr("TRACE_OPEN_FAILED") = py::int_(uint32_t(CHD_TRACE_OPEN_FAILED));
    m.attr("TRACE_WRITE_FAILED") = py::int_(uint32_t(CHD_TRACE_WRITE_FAILED));
    m.attr("TRACE_NOT_A_TRACE") = py::int_(uint32_t(CHD_TRACE_NOT_A_TRACE));
    m.attr("TRACE_RUNNING") = py::int_(uint32_t(CHD_TRACE_RUNNING));

    m.def("trace_start", &trace_start, py::arg("path"),
          "Starts a trace of every operation into path (Chrome trace-event JSON; joined when\n"
          "another process traces into it). chd.Error: chd.TRACE_RUNNING when this process\n"
          "traces already, chd.TRACE_OPEN_FAILED or chd.TRACE_NOT_A_TRACE for the file.");
    m.def("trace_stop", &trace_stop,
          "Writes what the trace holds and ends it (nothing when none runs); chd.Error\n"
          "(chd.TRACE_WRITE_FAILED) when that write failed, the trace ended all the same.");
    m.def(
        "trace_flush",
        [] {
            Core_status status;
            if (!run_trace([](Core_status& s) { return chd_trace_flush(s); }, status))
                raise_status(status);
        },
        "Writes the buffered events now, the trace going on.");
    m.def(
        "trace_running",
        [] {
            Library_guard guard;
            return chd_trace_running();
        },
        "True while a trace runs in this process.");
    m.def("trace_name_process", &name_process, py::arg("name"),
          "Names this process's track in traces (empty: the program's name).");

    py::class_<Trace>(m, "Trace", R"doc(
A trace for the length of a with block:

    with chd.trace("ops.json", process_name="checker"):
        ...                     # every operation leaves its events in ops.json

Stopped on leaving the block, whatever happened inside it.)doc")
        .def_property_readonly("path", [](Trace const& t) { return t.path; })
        .def("__enter__",
             [](Trace& t) -> Trace& {
                 // None leaves the process's name alone; another object is converted as Python's
                 // str() would do it. The name is set before the start and leaving the block does
                 // not reset it.
                 if (!t.process_name.is_none())
                     name_process(py::str(t.process_name));
                 // A failed start throws here, so started stays false. Python does not call
                 // __exit__ when __enter__ raises, so nothing is stopped for a trace that never
                 // began.
                 trace_start(t.path);
                 t.started = true;
                 return t;
             },
             py::return_value_policy::reference_internal)
        .def("__exit__",
             [](Trace& t, py::object type, py::object, py::object) {
                 // An __exit__ without a successful __enter__ must not end a trace that
                 // trace_start() began elsewhere in the process.
                 if (!t.started)
                     return false;
                 // Cleared before the stop, so a second __exit__ does nothing even when this stop
                 // reports an error.
                 t.started = false;
                 Core_status status;
                 // trace_stop() is not used here because it raises on each failure, while this
                 // method must first look at whether the block is already leaving with an
                 // exception.
                 bool const ok =
                     run_trace([](Core_status& s) { return chd_trace_stop(s); }, status);
                 // An exception leaving the block is the one to see; a failed write then waits.
                 if (!ok && type.is_none())
                     raise_status(status);
                 // A false result tells Python not to swallow an exception from the block.
                 return false;
             })
        .def("__repr__", [](Trace const& t) {
            return "<chd.Trace " + t.path + (t.started ? " running" : "") + ">";
        });
    m.def(
        "trace",
        [](std::string const& path, py::object process_name) {
            // Checked here as well as in trace_start(), so an empty path fails at the chd.trace()
            // call and not later on entering the block. The call itself starts nothing.
            if (path.empty())
                raise_code(CHD_PY_BAD_ARGUMENT, "path", "a trace needs a file");
            return Trace{path, std::move(process_name), false};
        },
        py::arg("path"), py::kw_only(), py::arg("process_name") = py::none(),
        "A context manager tracing every operation into path while its block runs.");
}

}  // namespace chd_py
