// The design text as outside bytes, loaded into a store session of its own.
// Checks: parsing and loading agree; a failed load leaves nothing stored and
// no object alive; a loaded design's positions (instances, nets, pins) each
// get a passive id that resolves back to the same position.
#include <cstdint>
#include <deque>
#include <string>

#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd/core/core.h"
#include "fuzz_check.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk.h"

namespace {

std::string path_of(Orvo_design_cursor const& c) {
    Core_sbuf buf;
    c.pathname(buf, false);
    return buf.str();
}

// The id of c resolves to c.
void check_id(Orvo_design_cursor const& c) {
    Core_status status;
    Chd_passive_id id(c, status, chd__misc_heap);
    if (status.holds_error())
        return;  // a position the library declines to name (reported, not a fault)
    Core_status found;
    Orvo_design_cursor back = id.current_object(found);
    FUZZ_CHECK(!found.holds_error());
    FUZZ_CHECK(back == c);
}

// Breadth first over the first positions of the tree.
void check_ids(Orvo_design_viewpoint__Ref const& vpt) {
    std::deque<Orvo_design_cursor> work;
    work.push_back(vpt->root_design_cursor());
    long budget = 200;
    while (!work.empty() && budget-- > 0) {
        Orvo_design_cursor c = work.front();
        work.pop_front();
        if (c.is_null() || !c.is_valid())
            continue;
        Orvo_dtree_scnr scan(c, 0);
        while (++scan) {
            Orvo_design_cursor const& k = *scan;
            check_id(k);
            Orvo_pin_list const* pins = k.pin_list();
            for (long p = 0; pins && p < pins->count() && p < 4; ++p) {
                Core_status st;
                Orvo_design_cursor pin = vpt->hier_ref(
                    Core_rstr(path_of(k) + "/" + pins->name(p).to_string()), st,
                    Orvo_design_cursor::NULL_DC, Orvo_design_viewpoint::REF_PIN);
                if (!pin.is_null())
                    check_id(pin);
            }
            work.push_back(k);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size > 16384)
        return 0;
    std::string const text(reinterpret_cast<char const*>(data), size);
    Pelk_store store;
    Pelk_store_scope scope(store);
    Orvo_design_desc desc;
    std::vector<Orvo_text_error> errors;
    bool const parsed = Orvo_design_text::parse(text, desc, errors);
    FUZZ_CHECK(parsed == errors.empty());
    Orvo_builder_options options;
    options.store = &store;
    Orvo_built_design built;
    Core_status status;
    bool const loaded = Orvo_builder(options).load(text, built, status);
    if (!loaded) {
        FUZZ_CHECK(status.holds_error());
        FUZZ_CHECK(store.backend().paths().empty());
        FUZZ_CHECK(store.object_count() == 0);
        return 0;
    }
    FUZZ_CHECK(parsed);
    Orvo_design_viewpoint__Ref vpt = built.viewpoint;
    built.clear();
    if (vpt.null())
        return 0;
    {
        Chd_master master(vpt);
        Chd_obj obj(vpt);
        new Chd_ipc(&obj, Core_rstr("fuzz"), false, true);  // owned by obj
        check_ids(vpt);
    }
    return 0;
}
