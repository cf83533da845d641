// A history entry read from outside bytes (a journal). Checks: a failed read leaves the entry as
// it was and reports CHD_HISTORY_BAD_RECORD; an entry read writes bytes that read back into an
// entry writing the same bytes.
#include <cstdint>
#include <string>

#include "chd/chd_errmgr.h"
#include "chd/chd_history.h"
#include "chd/core/core.h"
#include "fuzz_check.h"

namespace {

std::string written(Chd_history_entry const& entry) {
    Core_btagstream out;
    entry.write(out);
    return out.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    // The entry first holds one of its own, which a failed read must leave whole.
    Chd_history_entry entry;
    entry.serial = 7;
    entry.who = "fuzz";
    Chd_history_edit edit;
    edit.kind = Chd_history_edit::PARAMETER;
    edit.before = Orvo_prop::make_real(Orvo_prop_name("VDD"), 3.3);
    edit.before_present = true;
    edit.after = Orvo_prop(Orvo_prop_name("VDD"));
    entry.edits.push_back(edit);
    std::string const before = written(entry);

    Core_btagstream in(data, size);
    Core_status status;
    if (!entry.read(in, status)) {
        FUZZ_CHECK(status.code() == CHD_HISTORY_BAD_RECORD);
        FUZZ_CHECK(written(entry) == before);
        return 0;
    }
    FUZZ_CHECK(status.empty());
    std::string const first = written(entry);
    Core_btagstream back(first);
    Chd_history_entry again;
    Core_status again_status;
    FUZZ_CHECK(again.read(back, again_status));
    FUZZ_CHECK(back.good() && back.at_end());
    FUZZ_CHECK(written(again) == first);
    FUZZ_CHECK(again.serial == entry.serial && again.edits.size() == entry.edits.size());
    return 0;
}
