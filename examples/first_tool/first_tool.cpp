// Your first tool: the program docs/first_tool.md walks through, step by step.
// Build target: chd_first_tool. It exits 0 when every step behaved as the tutorial says.
//
// The [step: ...] markers delimit the pieces the tutorial quotes; a test checks that every code
// block of the tutorial and of the README appears in this file or another example verbatim.

// [step: include]
#include <iostream>

#include "chd/chd.h"  // the library, the design data it works on, the conveniences
// [end]

namespace {

// [step: derived client]
// A client written as a class: it checks every edit of DELAY before anything is installed.
class Delay_guard : public Chd_client {
  public:
    Delay_guard() : Chd_client(0, 0, "delay-guard") {}  // verifies only: no notifications

    bool verify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const& new_prop, bool,
                CHD_CHANGE_TYPE, bool, Core_status&) override {
        if (std::string(new_prop.get_prop_name().str()) != "DELAY")
            return true;
        return new_prop.get_real_value() > 0.0;  // false rejects the whole operation
    }
};
// [end]

// [step: design]
char const* const DESIGN =
    "model CELL primitive\n"
    "model TOP schematic\n"
    "  inst U1 prim CELL\n"
    "  prop U1 DELAY real 0.5\n"
    "viewpoint first top TOP\n"
    "ba edits\n";  // edits are installed as back annotation of manager 0
// [end]

// [step: change]
// Sets DELAY on one instance in one change operation; the outcome is in status.
void set_delay(Chd_client& editor, Orvo_design_cursor const& inst, double value,
               Core_status& status) {
    Orvo_prop delay(Orvo_prop_name::get_name("DELAY", true));
    delay.set_real_value(value);

    Chd_change_scope edit(editor, status);  // begin_change
    edit.change(inst, delay, status);       // queued after the library checks it
    if (status.holds_error())
        return;                             // leaving the scope discards the queued edits
    edit.commit(status);                    // verify, pre-notify, install, post-notify
}
// [end]

}  // namespace

int main() {
    std::cout << "chd " << CHD_VERSION_STRING << "\n";

    // [step: session]
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(DESIGN, status);
    if (vpt.null()) {
        std::cerr << chd_status_text(status) << "\n";  // no distributor needed for the text
        return 1;
    }
    Chd_master master(vpt);                         // one per process
    Chd_obj distributor(vpt);                       // one per viewpoint; now the current one
    new Chd_ipc(&distributor, "first", false, true);  // its link to the master, owned by it
    // [end]

    // [step: function client]
    // A client made of functions: told after every installed edit.
    Chd_function_client watcher(0, 1, "watcher");  // not pre-notified; post-notified first
    watcher.on_post_notify([](Chd_edit const& e, Core_status&) {
        Core_sbuf path, was, now;
        e.dc.pathname(path, false);
        std::cout << "changed " << path.str() << " " << e.new_prop.get_prop_name().str() << ": "
                  << e.old_prop.value_text(was) << " -> " << e.new_prop.value_text(now) << "\n";
    });
    // [end]

    Delay_guard guard;
    Chd_client editor(0, 0, "editor");  // the tool's own handle on operations

    // [step: run]
    Orvo_design_cursor u1 = vpt->hier_ref(Core_rstr("/U1"), status, Orvo_design_cursor::NULL_DC,
                                          Orvo_design_viewpoint::REF_INSTANCE);
    set_delay(editor, u1, 0.45, status);  // accepted: "changed /U1 DELAY: 0.5 -> 0.45"
    if (status.holds_error()) {
        distributor.report(status);  // earlier messages to standard error, the top one to the UI
        return 1;
    }

    Core_status vetoed;
    set_delay(editor, u1, -1.0, vetoed);  // rejected by delay-guard: nothing is installed
    std::cout << "refused: " << chd_status_text(vetoed, true) << "\n";
    // [end]

    bool const refused = vetoed.code(0) == CHD_CHANGE_REJECTED;
    return refused ? 0 : 1;
}
