// The journal a save writes beside its viewpoint: the round trip through each kind of store,
// undo past the save in a later session, and the journals that are not applied (one that ends
// elsewhere, a damaged one) without stopping the viewpoint from opening.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_history.h"
#include "chd/chd_journal.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/pg_server.h"
#include "chd_test/session_fixture.h"
#include "chd_test/store_process_util.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace {

char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model TOP schematic
  inst U1 prim INV_P
  inst U2 prim INV_P
  net N1 U1.Y U2.A

viewpoint board top TOP

ba timing file /work/annot
  annot /U1 CAP real 0.5
)";

char const* const VIEWPOINT = "/design/board";
char const* const MANAGER = "/work/annot/timing";

std::string value_at(Orvo_design_viewpoint__Ref const& vpt, char const* path, char const* name) {
    return chd_test_value_at(vpt, path, name);
}

std::vector<std::string> store_kinds() {
    std::vector<std::string> kinds = {"memory", "dir", "sqlite"};
#ifdef CHD_HAVE_LIBPQ
    if (pg_test::unavailable_reason().empty())
        kinds.push_back("postgresql");
#endif
    return kinds;
}

// One tool's session on the viewpoint: a store session, the viewpoint (built into the store or
// opened from it by path), a master, a distributor and the tool's client.
struct Session {
    std::unique_ptr<Pelk_store> store;
    std::unique_ptr<Pelk_store_scope> scope;
    Orvo_built_design design;
    Orvo_design_viewpoint__Ref vpt;
    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> obj;
    std::unique_ptr<Chd_test_tool> tool;

    ~Session() {
        tool.reset();
        obj.reset();
        master.reset();
        vpt.reset();
        design.clear();
        scope.reset();
        store.reset();
    }
    void attach(char const* name) {
        master = std::make_unique<Chd_master>(vpt);
        obj = std::make_unique<Chd_obj>(vpt);
        new Chd_ipc(obj.get(), name, false, true);  // owned by obj
        tool = std::make_unique<Chd_test_tool>();
    }
};

class Journal_test : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        if (GetParam() == "postgresql") {
            server = std::make_unique<pg_test::Server>();
            ASSERT_TRUE(server->ok());
        }
        if (GetParam() == "memory")
            memory = std::make_shared<Pelk_memory_backend>();
        if (GetParam() == "dir")
            std::filesystem::create_directories(dir.file("store"));
        first = std::make_unique<Session>();
        first->store = std::make_unique<Pelk_store>(open_store(), "editor");
        first->scope = std::make_unique<Pelk_store_scope>(*first->store);
        ASSERT_TRUE(chd_test::load_built(DESIGN, first->design));
        first->vpt = first->design.viewpoint;
        first->attach("editor");
    }
    void TearDown() override { first.reset(); }

    bool transactions() const { return GetParam() == "sqlite" || GetParam() == "postgresql"; }
    std::shared_ptr<Pelk_backend> open_store() const {
        if (memory)
            return memory;
        std::string const where = server                  ? server->uri()
                                  : GetParam() == "dir" ? "dir:" + dir.file("store")
                                                          : dir.file("design.store");
        Core_status st;
        auto backend = pelk_open_backend(where, st);
        EXPECT_NE(backend, nullptr) << std::hex << st.code();
        return backend;
    }

    // The first session ends; a later one opens the saved viewpoint by path.
    std::unique_ptr<Session> reopen(char const* name) {
        first.reset();
        auto s = std::make_unique<Session>();
        s->store = std::make_unique<Pelk_store>(open_store(), name);
        s->scope = std::make_unique<Pelk_store_scope>(*s->store);
        Core_status st;
        s->vpt = Pelk_ref_cast<Orvo_design_viewpoint>(s->store->open(Core_rstr(VIEWPOINT), st));
        EXPECT_FALSE(s->vpt.null()) << std::hex << st.code();
        if (!s->vpt.null())
            s->attach(name);
        return s;
    }

    static void edit(Session& s, char const* path, Orvo_prop const& prop,
                     Chd_client::CHD_CHANGE_TYPE type = Chd_client::CHD_CHANGE_PROP) {
        Core_status st;
        s.tool->begin_change(st, 0, false);
        Orvo_design_cursor dc = s.vpt->hier_ref(Core_rstr(path), st, Orvo_design_cursor::NULL_DC,
                                                Orvo_design_viewpoint::REF_INSTANCE);
        s.tool->change(dc, prop, false, type, st, false, false);
        s.tool->end_change(st);
        ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    }
    static void save(Session& s) {
        Core_status st;
        s.tool->save_vpt(true, st);
        ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    }
    // The journal stored for the viewpoint; found false when there is none.
    Chd_journal stored_journal(bool& found) {
        Chd_journal journal;
        Core_status st;
        auto backend = open_store();
        journal.load(*backend, VIEWPOINT, found, st);
        EXPECT_FALSE(st.holds_error()) << std::hex << st.code();
        return journal;
    }
    // Replaces the stored journal's entry (a damaged or foreign one).
    void put_journal(Pelk_entry const& entry) {
        auto backend = open_store();
        backend->put(Chd_journal::journal_key(VIEWPOINT), entry);
        Core_status st;
        EXPECT_FALSE(backend->take_failure(st)) << std::hex << st.code();
    }

    sqlite_test::Temp_dir dir;
    std::unique_ptr<pg_test::Server> server;
    std::shared_ptr<Pelk_backend> memory;
    Core_fault_scope faults;
    std::unique_ptr<Session> first;
};

// Changes, an undo and a redo, then a save: the journal lists the three operations and holds
// the history's entries; a later session restores them and undoes past the save, back to the
// design as it was built.
TEST_P(Journal_test, ALaterSessionUndoesPastTheSave) {
    Core_status st;
    first->obj->set_journal(true, st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    edit(*first, "/U1", Orvo_prop::make_real("CAP", 0.75));
    edit(*first, "/U2", Orvo_prop::make_str("NOTE", "slow"), Chd_client::CHD_ADD_PROP);
    first->tool->undo(st);
    first->tool->redo(st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    save(*first);
    Chd_history const& h = first->obj->history();
    std::vector<Chd_history_entry> const undo_side(
        {h.undo_entry(0), h.undo_entry(1)});

    bool found = false;
    Chd_journal journal = stored_journal(found);
    ASSERT_TRUE(found);
    ASSERT_EQ(journal.steps.size(), 4u);
    EXPECT_EQ(journal.steps[0].kind, Chd_history_mark::FRESH);
    EXPECT_EQ(journal.steps[2].kind, Chd_history_mark::UNDO);
    EXPECT_EQ(journal.steps[3].kind, Chd_history_mark::REDO);
    EXPECT_EQ(journal.steps[2].entry.serial, journal.steps[1].entry.serial);
    EXPECT_EQ(journal.steps[0].entry.who, "editor");
    // The undo's edit goes from the entry's after to its before.
    ASSERT_EQ(journal.steps[2].entry.edits.size(), 1u);
    EXPECT_TRUE(journal.steps[2].entry.edits[0].before_present);
    EXPECT_FALSE(journal.steps[2].entry.edits[0].after_present);
    EXPECT_EQ(journal.undo, undo_side);
    EXPECT_TRUE(journal.redo.empty());
    EXPECT_EQ(journal.viewpoint_version, first->vpt->version().to_string());

    auto later = reopen("checker");
    ASSERT_TRUE(later->tool);
    later->obj->set_journal(true, st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    ASSERT_EQ(later->obj->history().undo_count(), 2u);
    EXPECT_EQ(later->obj->history().undo_entry(1), undo_side[1]);
    EXPECT_EQ(later->obj->history().step_count(), 4u);
    EXPECT_EQ(value_at(later->vpt, "/U1", "CAP"), "0.75");
    later->tool->undo(st);
    later->tool->undo(st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    EXPECT_EQ(value_at(later->vpt, "/U2", "NOTE"), "(absent)");
    EXPECT_EQ(value_at(later->vpt, "/U1", "CAP"), "0.5");
    later->tool->undo(st);
    EXPECT_EQ(st.code(), CHD_NOTHING_TO_UNDO);
    st.reset();

    // Its own save adds its steps to the journal, named after it.
    save(*later);
    journal = stored_journal(found);
    ASSERT_EQ(journal.steps.size(), 6u);
    EXPECT_EQ(journal.steps[5].kind, Chd_history_mark::UNDO);
    EXPECT_EQ(journal.steps[5].entry.who, "checker");
    EXPECT_TRUE(journal.undo.empty());
    EXPECT_EQ(journal.redo.size(), 2u);
}

// Another process opens the saved design, undoes past the save and saves: this process then
// reads the design as it was built and a journal that names the other tool.
TEST_P(Journal_test, AnotherProcessUndoesPastTheSave) {
    if (memory)
        GTEST_SKIP() << "a memory store is not shared with another process";
    Core_status st;
    first->obj->set_journal(true, st);
    edit(*first, "/U1", Orvo_prop::make_real("CAP", 0.75));
    save(*first);
    first.reset();
    sqlite_test::Child other([this](sqlite_test::Child&) {
        auto s = reopen("other process");
        if (!s->tool)
            return 1;
        Core_status cst;
        s->obj->set_journal(true, cst);
        s->tool->undo(cst);
        s->tool->save_vpt(true, cst);
        return cst.holds_error() ? 2 : 0;
    });
    ASSERT_EQ(other.wait(), 0);
    auto later = reopen("reader");
    ASSERT_TRUE(later->tool);
    EXPECT_EQ(value_at(later->vpt, "/U1", "CAP"), "0.5");
    later->obj->set_journal(true, st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    ASSERT_EQ(later->obj->history().step_count(), 2u);
    EXPECT_EQ(later->obj->history().step(1).entry.who, "other process");
    // What the other process undid, this one redoes.
    later->tool->redo(st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    EXPECT_EQ(value_at(later->vpt, "/U1", "CAP"), "0.75");
}

// Without the journal a save writes none; with it, the journal is bounded like the history.
TEST_P(Journal_test, ASaveWithoutTheJournalWritesNoneAndTheJournalIsBounded) {
    edit(*first, "/U1", Orvo_prop::make_real("CAP", 0.75));
    save(*first);
    bool found = true;
    stored_journal(found);
    EXPECT_FALSE(found);

    Core_status st;
    first->obj->history().set_limits(2, Chd_history::DEFAULT_MAX_BYTES);
    first->obj->set_journal(true, st);
    for (char const* v : {"0.125", "0.25", "0.375"})
        edit(*first, "/U1", Orvo_prop::make_str("CAP", v));
    save(*first);
    Chd_journal journal = stored_journal(found);
    ASSERT_TRUE(found);
    ASSERT_EQ(journal.steps.size(), 2u);
    EXPECT_EQ(journal.undo.size(), 2u);
    EXPECT_EQ(journal.steps[1].entry.edits.at(0).after.get_str_value().to_string(), "0.375");
}

// A journal that does not end at the design opened is not applied: another tool stored the
// viewpoint or a manager again, or the session has edits not saved.
TEST_P(Journal_test, AJournalThatEndsElsewhereIsNotApplied) {
    struct Case {
        char const* what;
        char const* touched;  // stored again by another tool; null: an unsaved edit
    };
    for (Case const c : {Case{"viewpoint stored again", VIEWPOINT},
                         Case{"manager stored again", MANAGER}, Case{"unsaved edit", nullptr}}) {
        SCOPED_TRACE(c.what);
        if (!first) {
            SetUp();
            ASSERT_TRUE(first);
        }
        Core_status st;
        first->obj->set_journal(true, st);  // the journal of an earlier case may be there
        st.reset();
        edit(*first, "/U1", Orvo_prop::make_real("CAP", 0.75));
        save(*first);
        if (c.touched != nullptr) {
            Pelk_store other(open_store(), "other tool");
            other.touch(Core_rstr(c.touched), st);
            ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
        }
        auto later = reopen("checker");
        ASSERT_TRUE(later->tool);
        if (c.touched == nullptr) {
            Orvo_ba_mgr__Ref mgr = later->vpt->ba_mgr(0);
            mgr->set_prop(Core_rstr("/U2"), Orvo_prop::make_real("CAP", 0.25));
        }
        later->obj->set_journal(true, st);
        EXPECT_EQ(st.code(), CHD_JOURNAL_NOT_MATCHING);
        st.reset();
        EXPECT_EQ(later->obj->history().undo_count(), 0u);
        later->tool->undo(st);
        EXPECT_EQ(st.code(), CHD_NOTHING_TO_UNDO);
        st.reset();
        EXPECT_TRUE(later->obj->journal());
        later.reset();
    }
}

// A damaged journal is a coded refusal; the viewpoint opens and its next save writes a sound
// journal again.
TEST_P(Journal_test, ADamagedJournalIsRefusedAndTheNextSaveReplacesIt) {
    Core_status st;
    first->obj->set_journal(true, st);
    edit(*first, "/U1", Orvo_prop::make_real("CAP", 0.75));
    save(*first);
    bool found = false;
    Chd_journal const good = stored_journal(found);
    std::string const text = good.to_text();
    std::string wrong_version = text;
    wrong_version.replace(wrong_version.find("\"version\": 1"), 12, "\"version\": 9");
    std::string bad_record = text;
    bad_record.replace(bad_record.find("\"record\": \"") + 11, 4, "zz00");

    struct Case {
        char const* what;
        std::string content;
        char const* type;
    };
    for (Case const& c : {Case{"not JSON", "{\"format\": \"chd-jour", Chd_journal::TYPE_NAME},
                          Case{"another version", wrong_version, Chd_journal::TYPE_NAME},
                          Case{"a record that does not read", bad_record, Chd_journal::TYPE_NAME},
                          Case{"another type", text, "text"}, Case{"a JSON array", "[1, 2]",
                                                                   Chd_journal::TYPE_NAME}}) {
        SCOPED_TRACE(c.what);
        if (!first) {
            SetUp();
            first->obj->set_journal(true, st);
            st.reset();
            edit(*first, "/U1", Orvo_prop::make_real("CAP", 0.75));
            save(*first);
        }
        Pelk_entry entry;
        entry.type_name = c.type;
        entry.uid = Core_uuid(true);
        entry.version = Core_uuid(true);
        entry.content = c.content;
        put_journal(entry);
        auto later = reopen("checker");
        ASSERT_TRUE(later->tool);
        later->obj->set_journal(true, st);
        EXPECT_EQ(st.code(), CHD_JOURNAL_DAMAGED);
        st.reset();
        EXPECT_EQ(later->obj->history().undo_count(), 0u);
        EXPECT_EQ(value_at(later->vpt, "/U1", "CAP"), "0.75");
        edit(*later, "/U1", Orvo_prop::make_real("CAP", 1.0));
        save(*later);
        Chd_journal const replaced = stored_journal(found);
        EXPECT_EQ(replaced.steps.size(), 1u);
        later.reset();
    }
}

// The journal lands with the save or not at all: a journal that cannot be written fails the
// save, and where the store has transactions the managers are not stored either.
TEST_P(Journal_test, AJournalThatCannotBeWrittenFailsTheSave) {
    Core_status st;
    first->obj->set_journal(true, st);
    edit(*first, "/U1", Orvo_prop::make_real("CAP", 0.75));
    Core_fault::arm("chd.journal_write", 1, PELK_STORE_OPEN_FAILED, false);
    first->tool->save_vpt(true, st);
    EXPECT_TRUE(st.contains(CHD_JOURNAL_WRITE_FAILED)) << std::hex << st.code();
    EXPECT_TRUE(st.contains(CHD_SAVE_COMPLETE_FAILED)) << std::hex << st.code();
    st.reset();
    bool found = true;
    stored_journal(found);
    EXPECT_FALSE(found);
    if (transactions()) {
        Pelk_store other(open_store(), "reader");
        auto seen = Pelk_ref_cast<Orvo_design_viewpoint>(other.open(Core_rstr(VIEWPOINT), st));
        ASSERT_FALSE(seen.null()) << std::hex << st.code();
        EXPECT_EQ(value_at(seen, "/U1", "CAP"), "0.5");
    }
    save(*first);
    stored_journal(found);
    EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Stores, Journal_test, ::testing::ValuesIn(store_kinds()),
                         [](::testing::TestParamInfo<std::string> const& info) {
                             return info.param;
                         });

}  // namespace
