// Stored content from another session, opened through Pelk_store::open.
// Checks: a failed open leaves no object registered; a failed load of a new
// stored version leaves the open object as it was; an object that opened
// writes content that a second session opens into an object writing the same
// bytes; once the references are gone every object built is gone (stored
// content cannot build objects that keep each other alive).
#include <cstdint>
#include <memory>
#include <string>

#include "chd/core/core.h"
#include "fuzz_check.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"
#include "store_input.h"

namespace {

// Names the layer's type records so that the linker keeps them (the store finds
// factories by type name only).
Pelk_type_rep const* const kTypes[] = {
    &Orvo_valid_model__Pelk_type_rep, &Orvo_model__Pelk_type_rep,   &Orvo_schematic__Pelk_type_rep,
    &Orvo_primitive_model__Pelk_type_rep, &Orvo_part__Pelk_type_rep, &Orvo_symbol__Pelk_type_rep,
    &Orvo_design_viewpoint__Pelk_type_rep, &Orvo_ba_mgr__Pelk_type_rep,
};

std::string content_of(Pelk_do__Ref const& object) {
    Core_btagstream out;
    object->write_content(out);
    return out.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static bool const linked = [] {
        for (Pelk_type_rep const* t : kTypes) FUZZ_CHECK(Pelk_type_mgr::global_type_mgr()->get(t->name()) == t);
        return true;
    }();
    (void)linked;
    std::vector<Store_input_entry> entries = split_store_input(data, size);
    if (entries.empty())
        return 0;
    auto backend = std::make_shared<Pelk_memory_backend>();
    for (Store_input_entry const& e : entries) {
        Pelk_entry stored;
        stored.type_name = e.type_name;
        stored.uid = Core_uuid(true);
        stored.version = Core_uuid(true);
        stored.content = content_of_tokens(e.content);
        backend->put(e.path, stored);
    }
    Core_rstr const path(entries.front().path);
    std::string first;
    {
        Pelk_store store(backend, "fuzz");
        Pelk_store_scope scope(store);
        {
            Core_status status;
            Pelk_do__Ref object = store.open(path, status);
            if (object.null()) {
                FUZZ_CHECK(status.holds_error());
                FUZZ_CHECK(store.find(path).null());
            } else {
                FUZZ_CHECK(!status.holds_error());
                first = content_of(object);
                // Another tool stores the second entry's content as a new version: loading it
                // either succeeds or leaves the object as it was.
                if (entries.size() > 1) {
                    Core_status stored;
                    store.store_version(path, content_of_tokens(entries[1].content), stored);
                    Core_status loaded;
                    if (!object->load_stored(loaded)) {
                        FUZZ_CHECK(loaded.holds_error());
                        FUZZ_CHECK(content_of(object) == first);
                    } else {
                        first = content_of(object);
                    }
                }
            }
        }
        FUZZ_CHECK(store.object_count() == 0);
        if (first.empty())
            return 0;
        // What it wrote is what a second session reads back.
        backend->put("/fuzz/copy", [&] {
            Pelk_entry e;
            backend->get(path.to_string(), e);
            e.content = first;
            return e;
        }());
    }
    {
        Pelk_store again(backend, "fuzz again");
        Pelk_store_scope scope(again);
        Core_status status;
        Pelk_do__Ref copy = again.open(Core_rstr("/fuzz/copy"), status);
        FUZZ_CHECK(!copy.null());
        FUZZ_CHECK(content_of(copy) == first);
    }
    return 0;
}
