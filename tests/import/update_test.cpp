// Updating a stored design from a re-synthesised netlist: only what changed is written, the
// rest keeps its bytes, version and uid, and a lock of another holder refuses it whole.
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chd_test/store_process_util.h"
#include "import_fixture.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_sqlite_backend.h"

using namespace import_test;

namespace {

std::string fixture(char const* name) {
    return read_text(std::string(CHD_IMPORT_FIXTURES) + "/" + name);
}

// Every stored entry by path, as the store holds it.
std::map<std::string, Pelk_entry> snapshot(Pelk_backend& backend) {
    std::map<std::string, Pelk_entry> out;
    for (std::string const& path : backend.paths()) backend.get(path, out[path]);
    return out;
}

void expect_same_entry(Pelk_entry const& a, Pelk_entry const& b, std::string const& path) {
    EXPECT_EQ(a.type_name, b.type_name) << path;
    EXPECT_TRUE(a.uid == b.uid) << path;
    EXPECT_TRUE(a.version == b.version) << path;
    EXPECT_EQ(a.content, b.content) << path;
}

// A whole import of json into store; false (a test failure recorded) when refused.
bool import_into(Pelk_store& store, std::string const& json) {
    Chd_import_options options;
    options.store = &store;
    Orvo_built_design built;
    Chd_import_summary summary;
    Core_status status;
    bool const ok = Chd_yosys_import::import_text(json, options, built, summary, status);
    EXPECT_TRUE(ok) << std::hex << status.code() << " " << status.arg_text(0, 0);
    return ok;
}

class Import_update : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(import_into(store, fixture("eco_before.json"))); }
    bool update(std::string const& json, Core_status& status, std::string const& ba = "") {
        Chd_import_options options;
        options.store = &store;
        options.ba_manager = ba;
        Chd_import_summary summary;
        return Chd_yosys_import::update_text(json, options, result, summary, status);
    }

    Core_fault_scope faults;
    Pelk_store store{nullptr, "importer"};
    Pelk_store_scope scope{store};
    Chd_import_update result;
};

// The same netlist again: not one write, every entry as it was.
TEST_F(Import_update, NothingChangedWritesNothing) {
    auto const before = snapshot(store.backend());
    Core_fault::arm("pelk.lock", 1, 0x7A010004, true);  // a lock taken would fail the update
    Core_status status;
    ASSERT_TRUE(update(fixture("eco_before.json"), status)) << std::hex << status.code();
    EXPECT_FALSE(result.wrote());
    auto const after = snapshot(store.backend());
    ASSERT_EQ(after.size(), before.size());
    for (auto const& [path, entry] : before) expect_same_entry(after.at(path), entry, path);
}

// One cell of alu changed from an xor to an or: alu gets a new version and a new uid, the
// primitive model of the or is added and that of the xor removed; the viewpoint, the top and
// every other model keep their entries.
TEST_F(Import_update, OneCellChangedWritesItsModelsOnly) {
    auto const before = snapshot(store.backend());
    Core_status status;
    ASSERT_TRUE(update(fixture("eco_after.json"), status)) << std::hex << status.code();
    EXPECT_EQ(result.changed, std::vector<std::string>{"alu"});
    EXPECT_EQ(result.added, std::vector<std::string>{"$or"});
    EXPECT_EQ(result.removed, std::vector<std::string>{"$xor"});
    auto const after = snapshot(store.backend());
    EXPECT_EQ(after.count("/design/models/$or"), 1u);
    for (auto const& [path, entry] : before) {
        std::string const name = path.substr(path.rfind('/') + 1);
        bool const changed = name == "alu";
        if (name == "$xor") {
            EXPECT_EQ(after.count(path), 0u);
        } else if (!changed) {
            expect_same_entry(after.at(path), entry, path);
        } else {
            EXPECT_FALSE(after.at(path).uid == entry.uid) << path;
            EXPECT_FALSE(after.at(path).version == entry.version) << path;
        }
    }
    // What is stored now is what a whole import of the new netlist stores, and alu records
    // which of its generated names kept their cell: I$1, the and gate; I$2 was the xor.
    Pelk_store fresh(nullptr, "fresh");
    ASSERT_TRUE(import_into(fresh, fixture("eco_after.json")));
    auto const full = snapshot(fresh.backend());
    ASSERT_EQ(full.size(), after.size());
    for (auto const& [path, entry] : full) {
        ASSERT_EQ(after.count(path), 1u) << path;
        std::string const& stored = after.at(path).content;
        if (path == "/design/models/alu") {
            EXPECT_EQ(stored.compare(0, entry.content.size(), entry.content), 0);
        } else if (path != "/design/top") {  // the viewpoint is left alone: its uid stays
            EXPECT_EQ(stored, entry.content) << path;
        }
    }
    {
        Pelk_store reader(store.shared_backend(), "reader");
        Pelk_store_scope scope(reader);
        auto alu = Pelk_ref_cast<Orvo_schematic>(reader.open(Core_rstr("/design/models/alu"), status));
        ASSERT_FALSE(alu.null()) << std::hex << status.code();
        ASSERT_EQ(alu->kept_names().size(), 1u);
        EXPECT_TRUE(alu->kept_names()[0].from == before.at("/design/models/alu").uid);
        EXPECT_EQ(alu->kept_names()[0].names, std::vector<std::string>{"I$1"});
    }
    // And the update after the update finds nothing to do.
    ASSERT_TRUE(update(fixture("eco_after.json"), status));
    EXPECT_FALSE(result.wrote());
}

// Three gates in a row under hidden names (I$1 to I$3), joined by unnamed nets (N$10 between
// the first two, N$11 between the last two; the ports' bits are N$2 and N$3); a variant changes the second gate's type, puts a
// gate before them all, or changes the third gate's src.
std::string three_gates(char const* second_type, bool gate_before, char const* third_src) {
    std::string cells = std::string(R"("$g1": {"type": "AND2", "connections": {"A": [2], "Y": [10]}},
        "$g2": {"type": ")") + second_type + R"(", "connections": {"A": [10], "Y": [11]}},
        "$g3": {"type": "INV", "attributes": {"src": ")" + third_src +
                        R"("}, "connections": {"A": [11], "Y": [3]}})";
    if (gate_before)
        cells = R"("$g0": {"type": "BUF", "connections": {"A": [2], "Y": [12]}}, )" + cells;
    return R"({"modules": {"top": {"attributes": {"top": 1},
        "ports": {"a": {"direction": "input", "bits": [2]}, "y": {"direction": "output", "bits": [3]}},
        "cells": {)" + cells + "}}}}";
}

// Which generated names the changed top keeps: those whose object is the same (kind, model,
// properties, nets; a net also needs the gates it meets to be the same).
TEST(Import_update_kept, GeneratedNamesKeptAreThoseOfTheSameObjects) {
    struct {
        char const* change;
        std::string json;
        std::vector<std::string> kept;
    } const cases[] = {
        {"the second gate's type", three_gates("XOR2", false, "x.v:3"), {"I$1", "I$3", "N$2", "N$3"}},
        {"a gate before them", three_gates("OR2", true, "x.v:3"), {}},
        {"the third gate's src", three_gates("OR2", false, "x.v:4"), {"I$1", "I$2", "N$10", "N$2"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.change);
        Pelk_store store(nullptr, "importer");
        ASSERT_TRUE(import_into(store, three_gates("OR2", false, "x.v:3")));
        Pelk_entry first;
        ASSERT_TRUE(store.backend().get("/design/models/top", first));
        Chd_import_options options;
        options.store = &store;
        Chd_import_update result;
        Chd_import_summary summary;
        Core_status status;
        ASSERT_TRUE(Chd_yosys_import::update_text(c.json, options, result, summary, status))
            << std::hex << status.code();
        ASSERT_EQ(result.changed, std::vector<std::string>{"top"});
        Pelk_store reader(store.shared_backend(), "reader");
        Pelk_store_scope scope(reader);
        auto top = Pelk_ref_cast<Orvo_schematic>(reader.open(Core_rstr("/design/models/top"), status));
        ASSERT_FALSE(top.null()) << std::hex << status.code();
        if (c.kept.empty()) {
            EXPECT_TRUE(top->kept_names().empty());
            continue;
        }
        ASSERT_EQ(top->kept_names().size(), 1u);
        EXPECT_TRUE(top->kept_names()[0].from == first.uid);
        EXPECT_EQ(top->kept_names()[0].names, c.kept);
    }
}

// A module of another name takes the place of one: the new one is added, the old one removed,
// and their user is changed.
TEST_F(Import_update, ModuleAddedAndRemoved) {
    char const* const with_m1 = R"({"modules": {
        "top": {"attributes": {"top": 1}, "cells": {"u": {"type": "m1"}, "v": {"type": "m3"}}},
        "m1": {"cells": {"x": {"type": "LEAF"}}},
        "m3": {"cells": {"y": {"type": "LEAF"}}}}})";
    char const* const with_m2 = R"({"modules": {
        "top": {"attributes": {"top": 1}, "cells": {"u": {"type": "m2"}, "v": {"type": "m3"}}},
        "m2": {"cells": {"x": {"type": "LEAF"}}},
        "m3": {"cells": {"y": {"type": "LEAF"}}}}})";
    Pelk_store other(nullptr, "other");  // the fixture's design is not used here
    ASSERT_TRUE(import_into(other, with_m1));
    Chd_import_options options;
    options.store = &other;
    Chd_import_summary summary;
    Core_status status;
    auto const before = snapshot(other.backend());
    ASSERT_TRUE(Chd_yosys_import::update_text(with_m2, options, result, summary, status))
        << std::hex << status.code();
    EXPECT_EQ(result.added, std::vector<std::string>{"m2"});
    EXPECT_EQ(result.changed, std::vector<std::string>{"top"});
    EXPECT_EQ(result.removed, std::vector<std::string>{"m1"});
    auto const after = snapshot(other.backend());
    EXPECT_EQ(after.count("/design/models/m1"), 0u);
    EXPECT_EQ(after.count("/design/models/m2"), 1u);
    for (char const* kept : {"/design/models/m3", "/design/models/LEAF", "/design/top"})
        expect_same_entry(after.at(kept), before.at(kept), kept);
    // A later session opens the design the store holds now.
    Pelk_store reader(other.shared_backend(), "reader");
    Pelk_store_scope scope(reader);
    Pelk_do__Ref vpt = reader.open(Core_rstr("/design/top"), status);
    ASSERT_FALSE(vpt.null()) << std::hex << status.code();
}

// A model another session holds locked refuses the update, naming it; nothing is written, and
// once the lock is given up the update goes through.
TEST_F(Import_update, ALockedModelRefusesTheWholeUpdate) {
    auto const before = snapshot(store.backend());
    Pelk_store editor(store.shared_backend(), "schematic editor");
    Core_status status;
    ASSERT_FALSE(editor.lock_path(Core_rstr("/design/models/alu"), status).null());
    EXPECT_FALSE(update(fixture("eco_after.json"), status));
    EXPECT_EQ(status.code(), CHD_IMPORT_UPDATE_LOCKED);
    EXPECT_EQ(status.arg_text(0, 0), "/design/models/alu");
    EXPECT_EQ(status.arg_text(0, 1), "schematic editor");
    EXPECT_FALSE(result.wrote());
    auto const refused = snapshot(store.backend());
    ASSERT_EQ(refused.size(), before.size());
    for (auto const& [path, entry] : before) expect_same_entry(refused.at(path), entry, path);
    // The update's own locks went with it.
    EXPECT_EQ(store.backend().lock_owner("/design/models/$or"), 0);

    editor.unlock_path(Core_rstr("/design/models/alu"));
    status.reset();
    EXPECT_TRUE(update(fixture("eco_after.json"), status)) << std::hex << status.code();
    EXPECT_EQ(result.changed, std::vector<std::string>{"alu"});
}

// Refusals that write nothing: no stored viewpoint of the netlist's top; a write that fails
// after others of the update (the entries written before it are put back).
TEST_F(Import_update, RefusalsLeaveTheStoreAsItWas) {
    auto const before = snapshot(store.backend());
    // The update builds the netlist's objects in a store of its own first (one write each:
    // the models and the viewpoint), then writes the models' entries, the manager and last the
    // viewpoint: its write is the one that fails.
    long built_objects = 0;
    {
        Pelk_store fresh(nullptr, "fresh");
        ASSERT_TRUE(import_into(fresh, fixture("eco_after.json")));
        built_objects = static_cast<long>(fresh.backend().paths().size());
    }
    struct {
        char const* name;
        std::string json;
        long failing_write;
        uint32_t code;
    } const cases[] = {
        {"another top", R"({"modules": {"other": {"attributes": {"top": 1}}}})", 0,
         CHD_IMPORT_NO_DESIGN},
        {"the viewpoint's write fails", fixture("eco_after.json"), built_objects + 2,
         CHD_IMPORT_UPDATE_FAILED},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Core_fault::reset();
        Core_status status;
        if (c.failing_write > 0)
            Core_fault::arm("pelk.write", c.failing_write, 0x7A010004, false);
        EXPECT_FALSE(update(c.json, status, "late"));
        EXPECT_EQ(status.code(), c.code) << std::hex << status.code();
        EXPECT_FALSE(result.wrote());
        auto const after = snapshot(store.backend());
        ASSERT_EQ(after.size(), before.size());
        for (auto const& [path, entry] : before) expect_same_entry(after.at(path), entry, path);
    }
}

// A manager for the tools' edits with the update: made, stored and attached to the stored
// viewpoint (its one change); a second one of the same name is refused.
TEST_F(Import_update, BaManagerIsAttachedToTheStoredViewpoint) {
    Core_status status;
    ASSERT_TRUE(update(fixture("eco_before.json"), status, "edits")) << std::hex << status.code();
    EXPECT_TRUE(result.ba_added);
    EXPECT_TRUE(result.changed.empty());
    {
        Pelk_store reader(store.shared_backend(), "reader");
        Pelk_store_scope scope(reader);
        auto vpt = Pelk_ref_cast<Orvo_design_viewpoint>(reader.open(Core_rstr("/design/top"), status));
        ASSERT_FALSE(vpt.null()) << std::hex << status.code();
        ASSERT_EQ(vpt->ba_mgr_count(), 1);
        EXPECT_EQ(vpt->ba_mgr(0)->do_pathname().to_string(), "/design/ba/edits");
    }
    auto const before = snapshot(store.backend());
    EXPECT_FALSE(update(fixture("eco_after.json"), status, "edits"));
    EXPECT_EQ(status.code(), CHD_IMPORT_BA_TAKEN);
    EXPECT_EQ(snapshot(store.backend()).size(), before.size());
}

// Another process has the design open, its viewpoint locked for its session, as a tool holds
// it: the update writes the models it changes all the same, and leaves the viewpoint alone.
TEST(Import_update_processes, WorksWhileAnotherProcessHoldsTheViewpoint) {
    sqlite_test::Temp_dir dir;
    std::string const file = dir.file("team.store");
    {
        Pelk_store store(sqlite_test::open_store(file), "importer");
        ASSERT_TRUE(import_into(store, fixture("eco_before.json")));
    }
    sqlite_test::Child tool([&](sqlite_test::Child& self) {
        Pelk_store session(sqlite_test::open_store(file), "schematic editor");
        Pelk_store_scope scope(session);
        Core_status status;
        Pelk_do__Ref vpt = session.open(Core_rstr("/design/top"), status);
        if (vpt.null() || vpt->lock(0, status, 0, 0).null())
            return 1;
        self.send();
        self.receive();  // until the parent is done
        return 0;
    });
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.receive());
    Pelk_store store(sqlite_test::open_store(file), "importer");
    Pelk_entry vpt_before;
    ASSERT_TRUE(store.backend().get("/design/top", vpt_before));
    EXPECT_NE(store.backend().lock_owner("/design/top"), 0);
    Chd_import_options options;
    options.store = &store;
    Chd_import_update result;
    Chd_import_summary summary;
    Core_status status;
    EXPECT_TRUE(Chd_yosys_import::update_text(fixture("eco_after.json"), options, result, summary,
                                              status))
        << std::hex << status.code() << " " << status.arg_text(0, 0);
    EXPECT_EQ(result.changed, std::vector<std::string>{"alu"});
    Pelk_entry vpt_after;
    ASSERT_TRUE(store.backend().get("/design/top", vpt_after));
    expect_same_entry(vpt_after, vpt_before, "/design/top");
    // --ba would change the viewpoint, which the tool holds: refused, naming it.
    EXPECT_FALSE(Chd_yosys_import::update_text(fixture("eco_after.json"),
                                               [&] {
                                                   Chd_import_options o = options;
                                                   o.ba_manager = "edits";
                                                   return o;
                                               }(),
                                               result, summary, status));
    EXPECT_EQ(status.code(), CHD_IMPORT_UPDATE_LOCKED);
    EXPECT_EQ(status.arg_text(0, 0), "/design/top");
    tool.send();
    EXPECT_EQ(tool.wait(), 0);
}

}  // namespace
