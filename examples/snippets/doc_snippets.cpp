// The C++ blocks of the guides that are not whole programs, each as the body of a function, so
// that what the guides show compiles: in this tree and, in the package test, against the
// installed package (the same "chd/..." includes a tool outside this tree uses).
#include <cstdio>
#include <string>

#include "chd/chd.h"
#include "chd/chd_import/chd_yosys_import.h"
#include "chd/orvo/orvo_design_text.h"

namespace {

// docs/design_format.md
bool load_description(std::string const& text) {
Core_status status;
Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(text, status);   // or load_file(path, status)
if (vpt.null()) { /* status holds one message per error, each with its line number */ }
    return !vpt.null();
}

// docs/netlist_import.md
bool import_netlist() {
Chd_import_options options;          // top from the `top` attribute, objects under /design
options.ba_manager = "edits";        // a manager for the tools' property edits (optional)
Orvo_built_design design;
Chd_import_summary summary;
Core_status status;
if (!Chd_yosys_import::import_file("des.json", options, design, summary, status)) {
    // one coded message (CHD_IMPORT_*), nothing built
}
Orvo_design_viewpoint__Ref vpt = design.viewpoint;
    return !vpt.null();
}

// docs/passive_id.md
bool follow(Orvo_design_cursor const& cursor) {
Core_status status;
Chd_passive_id id(cursor, status, chd__misc_heap);  // builds; reports nothing
// ... edits, reloads, or write/read through a stream in another process ...
Orvo_design_cursor again = id.current_object(status);
if (status.holds_error() || again.is_null()) { /* gone, or a generated name now means another object */ }
    return !status.holds_error() && !again.is_null();
}

}  // namespace

int main(int argc, char** argv) {
    // Compiled and linked is what counts; run with an argument, each part is called.
    if (argc < 2)
        return 0;
    bool ok = load_description(argv[1]) && import_netlist();
    ok = follow(Orvo_design_cursor()) && ok;
    std::printf("%s\n", ok ? "ok" : "refused");
    return 0;
}
