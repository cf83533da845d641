// A journal read from the store (outside bytes). Checks: a refused document reports
// CHD_JOURNAL_DAMAGED and leaves the journal as it was; a document read writes text that reads
// back into a journal writing the same text.
#include <cstdint>
#include <string>

#include "chd/chd_errmgr.h"
#include "chd/chd_journal.h"
#include "chd/core/core.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    Chd_journal journal;
    journal.viewpoint = "/fuzz/vpt";
    journal.viewpoint_version = "before";
    std::string const before = journal.to_text();

    std::string const text(reinterpret_cast<char const*>(data), size);
    Core_status status;
    if (!journal.from_text(text, "/fuzz/vpt", status)) {
        FUZZ_CHECK(status.code() == CHD_JOURNAL_DAMAGED);
        FUZZ_CHECK(journal.to_text() == before);
        return 0;
    }
    FUZZ_CHECK(status.empty());
    std::string const first = journal.to_text();
    Chd_journal again;
    Core_status again_status;
    FUZZ_CHECK(again.from_text(first, "/fuzz/vpt", again_status));
    FUZZ_CHECK(again.to_text() == first);
    FUZZ_CHECK(again.steps.size() == journal.steps.size());
    (void)journal.describe();
    return 0;
}
