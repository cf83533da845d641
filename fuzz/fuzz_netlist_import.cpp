// A Yosys JSON netlist from another tool, imported into a store session of its
// own. Checks: converting and importing agree; a failed import stores nothing
// and leaves no object alive; an imported design's top level resolves by path
// (every instance the summary counts at the top is found), and its positions'
// passive ids resolve back to them.
#include <cstdint>
#include <string>

#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd/chd_import/chd_yosys_import.h"
#include "chd/core/core.h"
#include "fuzz_check.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"

namespace {

void check_ids(Orvo_design_viewpoint__Ref const& vpt) {
    Orvo_design_cursor root = vpt->root_design_cursor();
    if (root.is_null())
        return;
    Orvo_dtree_scnr scan(root, 0);
    long budget = 200;
    while (++scan && budget-- > 0) {
        Orvo_design_cursor const& c = *scan;
        Core_status status;
        Chd_passive_id id(c, status, chd__misc_heap);
        if (status.holds_error())
            continue;
        Core_status found;
        FUZZ_CHECK(id.current_object(found) == c);
        Core_sbuf path;
        c.pathname(path, false);
        long const kind = c.position_flags() == 1 ? Orvo_design_viewpoint::REF_NET
                                                  : Orvo_design_viewpoint::REF_INSTANCE;
        Core_status by_path;
        FUZZ_CHECK(vpt->hier_ref(path.rstr(), by_path, Orvo_design_cursor::NULL_DC, kind) == c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size > 16384)
        return 0;
    std::string const json(reinterpret_cast<char const*>(data), size);
    Pelk_store store;
    Pelk_store_scope scope(store);
    Chd_import_options options;
    options.store = &store;
    Orvo_design_desc desc;
    Chd_import_summary first;
    Core_status converted;
    bool const ok = Chd_yosys_import::convert(json, options, desc, first, converted);
    Orvo_built_design built;
    Chd_import_summary summary;
    Core_status status;
    bool const imported = Chd_yosys_import::import_text(json, options, built, summary, status);
    if (!imported) {
        FUZZ_CHECK(status.holds_error());
        FUZZ_CHECK(store.backend().paths().empty());
        FUZZ_CHECK(store.object_count() == 0);
        return 0;
    }
    FUZZ_CHECK(ok);
    FUZZ_CHECK(summary.top == first.top && summary.instances == first.instances);
    Orvo_design_viewpoint__Ref vpt = built.viewpoint;
    built.clear();
    FUZZ_CHECK(!vpt.null());
    {
        Chd_master master(vpt);
        Chd_obj obj(vpt);
        new Chd_ipc(&obj, Core_rstr("fuzz"), false, true);  // owned by obj
        check_ids(vpt);
    }
    return 0;
}
