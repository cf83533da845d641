// The smallest tool: one viewpoint, one distributor, a client that watches edits and one
// that makes them. Build target: chd_minimal_tool.
#include <iostream>

#include "chd/chd_client.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/orvo/orvo.h"

namespace {

// A tool's client: told after every installed edit.
class Watcher : public Chd_client {
  public:
    Watcher() : Chd_client(0, 1, "watcher") {}  // not pre-notified; post-notified first
    void post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                     Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool,
                     Core_status&) override {
        Core_sbuf path, was, now;
        dc.pathname(path, false);
        std::cout << "changed " << path.str() << " " << new_prop.get_prop_name().str() << ": "
                  << old_prop.value_text(was) << " -> " << new_prop.value_text(now) << "\n";
    }
};

}  // namespace

int main() {
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(
        "model CELL primitive\n"
        "model TOP schematic\n"
        "  inst U1 prim CELL\n"
        "  prop U1 DELAY real 0.5\n"
        "viewpoint minimal top TOP\n"
        "ba edits\n",  // edits are installed as back annotation of manager 0
        status);
    if (vpt.null()) {
        Chd_obj distributor;  // the error manager comes with the first distributor
        distributor.report(status);
        return 1;
    }

    Chd_master master(vpt);
    Chd_obj distributor(vpt);                            // the current distributor
    new Chd_ipc(&distributor, "minimal", false, true);  // its link; owned by the distributor
    Watcher watcher;
    Chd_client editor(0, 0, "editor");  // verifies only

    Orvo_design_cursor u1 = vpt->hier_ref(Core_rstr("/U1"), status, Orvo_design_cursor::NULL_DC,
                                          Orvo_design_viewpoint::REF_INSTANCE);
    Orvo_prop delay(Orvo_prop_name::get_name("DELAY", true));
    delay.set_real_value(0.45);

    editor.begin_change(status, 0, false);
    editor.change(u1, delay, false, Chd_client::CHD_CHANGE_PROP, status, false, false);
    editor.end_change(status);  // verify, pre-notify, install, post-notify
    if (status.holds_error()) {
        distributor.report(status);
        return 1;
    }
    return 0;
}
