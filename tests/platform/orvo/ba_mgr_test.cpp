// Back-annotation managers and their scanner: annotations keyed by object path, the walking order,
// storing and loading through the object store, and walks while the manager changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chd/core/core_fault.h"
#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_ba_scnr.h"
#include "chd/orvo/orvo_globals.h"
#include "chd/orvo/orvo_prop.h"
#include "chd/pelk/pelk_store.h"

namespace {

class BaMgr : public ::testing::Test {
  protected:
    // Wraps the new manager in a counted reference at once, so no test has to delete one.
    Orvo_ba_mgr__Ref make(char const* path) { return Orvo_ba_mgr__Ref(new Orvo_ba_mgr(path)); }

    // Lists the paths in scanning order with a scanner of its own. reset() must come before the
    // first advance(), and the status is checked after the walk so that a failed scanner is not
    // mistaken for an empty manager.
    std::vector<std::string> walk(Orvo_ba_mgr__Ref const& mgr) {
        Core_status status;
        Orvo_ba_scnr scnr(mgr, status, Orvo::make_generic_heap());
        std::vector<std::string> out;
        scnr.reset();
        while (scnr.advance()) out.push_back(scnr.path().to_string());
        EXPECT_FALSE(status.holds_error());
        return out;
    }

    Core_fault_scope faults_;
    Pelk_store store_;
    // Built from store_ and therefore declared after it; destruction runs in reverse, so the scope
    // ends while the store still exists.
    Pelk_store_scope scope_{store_};
};

TEST_F(BaMgr, AnnotationsAreKeptPerObjectPath) {
    Orvo_ba_mgr__Ref mgr = make("/annot/timing");
    EXPECT_TRUE(mgr->ba_file_empty());
    // Looking up an unknown path gives null and creates no list; object_count() would show it
    // below.
    EXPECT_EQ(mgr->prop_list("/I1"), nullptr);

    long edits = mgr->edit_count();
    ASSERT_TRUE(mgr->set_prop("/I1/N$3", Orvo_prop::make_real("DELAY", 2.5)));
    // The last argument marks the property as fixed, which the list reports per name: WIDTH is
    // fixed, DELAY is not.
    ASSERT_TRUE(mgr->set_prop("/I1/N$3", Orvo_prop::make_int("WIDTH", 4), true));
    ASSERT_TRUE(mgr->set_prop("/I2", Orvo_prop::make_str("NOTE", "x")));
    EXPECT_GT(mgr->edit_count(), edits);
    EXPECT_FALSE(mgr->ba_file_empty());
    // DELAY and WIDTH share one path, so three annotations make two objects.
    EXPECT_EQ(mgr->object_count(), 2);
    EXPECT_EQ(mgr->annotation_count(), 3);

    Orvo_prop_list* list = mgr->prop_list("/I1/N$3");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count(), 2);
    EXPECT_TRUE(list->fixed("WIDTH"));
    EXPECT_FALSE(list->fixed("DELAY"));
    ASSERT_NE(mgr->find_prop("/I1/N$3", "DELAY"), nullptr);
    EXPECT_DOUBLE_EQ(mgr->find_prop("/I1/N$3", "DELAY")->get_real_value(), 2.5);
    EXPECT_EQ(mgr->find_prop("/I1/N$3", "NOTE"), nullptr);
    EXPECT_EQ(mgr->find_prop("/I1/N$", "DELAY"), nullptr);  // paths match exactly

    // Replacing keeps one annotation per name.
    ASSERT_TRUE(mgr->set_prop("/I1/N$3", Orvo_prop::make_real("DELAY", 3.0)));
    // The pointer fetched before the replacement is used again, so a list has to stay in place
    // while its properties change.
    EXPECT_EQ(list->count(), 2);
    EXPECT_DOUBLE_EQ(mgr->find_prop("/I1/N$3", "DELAY")->get_real_value(), 3.0);

    // Removing a property keeps the (possibly empty) list until it is removed itself.
    EXPECT_FALSE(mgr->remove_prop("/I2", "DELAY"));
    // A path without a list is answered with false, just like a known path without that name.
    EXPECT_FALSE(mgr->remove_prop("/nowhere", "NOTE"));
    EXPECT_TRUE(mgr->remove_prop("/I2", "NOTE"));
    EXPECT_NE(mgr->prop_list("/I2"), nullptr);
    EXPECT_EQ(mgr->object_count(), 2);
    EXPECT_FALSE(mgr->remove_empty_list("/I1/N$3"));  // not empty
    EXPECT_TRUE(mgr->remove_empty_list("/I2"));
    // The second call finds no list and says so, which lets a caller tell a real removal from an
    // idle one.
    EXPECT_FALSE(mgr->remove_empty_list("/I2"));
    EXPECT_EQ(mgr->prop_list("/I2"), nullptr);

    // An empty list does not make the file non-empty.
    EXPECT_TRUE(mgr->remove_prop("/I1/N$3", "DELAY"));
    EXPECT_TRUE(mgr->remove_prop("/I1/N$3", "WIDTH"));
    EXPECT_TRUE(mgr->ba_file_empty());
    // One list is left to remove, that of /I1/N$3, since /I2 lost its list above.
    EXPECT_EQ(mgr->remove_empty_lists(), 1);
    EXPECT_EQ(mgr->object_count(), 0);

    // The root "/" is a valid path, though an empty path is refused.
    ASSERT_NE(mgr->create_prop_list("/"), nullptr);
    EXPECT_TRUE(mgr->remove_prop_list("/"));
    EXPECT_FALSE(mgr->remove_prop_list("/"));
}

TEST_F(BaMgr, BadArgumentsChangeNothing) {
    Orvo_ba_mgr__Ref mgr = make("/annot/a");
    long edits = mgr->edit_count();
    EXPECT_EQ(mgr->create_prop_list(""), nullptr);
    // A null path is refused like an empty one.
    EXPECT_EQ(mgr->create_prop_list(Core_rstr()), nullptr);
    EXPECT_FALSE(mgr->set_prop("", Orvo_prop::make_int("W", 1)));
    EXPECT_FALSE(mgr->set_prop("/I1", Orvo_prop()));  // no name
    EXPECT_FALSE(mgr->remove_prop(Core_rstr(), "W"));
    EXPECT_EQ(mgr->prop_list(Core_rstr()), nullptr);
    EXPECT_EQ(mgr->object_count(), 0);
    // None of the refused calls may count as an edit, or a reader of edit_count() would see a
    // change that did not happen.
    EXPECT_EQ(mgr->edit_count(), edits);
}

TEST_F(BaMgr, WalkingOrderDoesNotDependOnInsertionOrder) {
    std::vector<std::string> paths = {"/I2", "/I1/N$3", "/", "/I10", "/I1", "/I1/I2/P$3"};
    std::vector<std::string> expected = paths;
    // Plain string order, where '/' sorts before '0': "/I1", "/I1/I2/P$3", "/I1/N$3", then "/I10"
    // and "/I2". What lies below an object thus comes before a longer name with the same
    // beginning.
    std::sort(expected.begin(), expected.end());
    for (int round = 0; round < 3; ++round) {
        Orvo_ba_mgr__Ref mgr = make(("/annot/order" + std::to_string(round)).c_str());
        for (auto const& p : paths) mgr->set_prop(p, Orvo_prop::make_int("W", 1));
        EXPECT_EQ(mgr->paths(), expected);
        EXPECT_EQ(walk(mgr), expected);
        // Moves the first path to the end, so each of the three rounds inserts in another order
        // while the expected order stays the same.
        std::rotate(paths.begin(), paths.begin() + 1, paths.end());
    }
}

TEST_F(BaMgr, ContentIsStoredAndLoaded) {
    Orvo_ba_mgr__Ref mgr = make("/annot/stored");
    // The content covers what a plain writer could lose: quotes and a percent sign in a text, an
    // extended property with its fixed mark, a null value and a list with nothing in it.
    mgr->set_prop("/I1", Orvo_prop::make_str("NOTE", "a \"quoted\" %s text"));
    mgr->set_prop("/I1", Orvo_prop::make_extended("OLD", Orvo_prop::deleted_str, 0x4000), true);
    mgr->set_prop("/I2/N$1", Orvo_prop::make_null("NIL"));
    mgr->create_prop_list("/I3");  // an empty list is kept too
    Core_status status;
    mgr->write(status);
    ASSERT_FALSE(status.holds_error());

    // Another session over the same backend opens the stored manager by its path.
    Pelk_store other(store_.shared_backend(), "other");
    Pelk_do__Ref opened = other.open("/annot/stored", status);
    ASSERT_FALSE(status.holds_error());
    // open() gives a general object reference, so the cast is tested for null before use.
    Orvo_ba_mgr__Ref copy = Pelk_ref_cast<Orvo_ba_mgr>(opened);
    ASSERT_FALSE(copy.null());
    // The other store makes an object of its own, so what follows compares content that came
    // through the backend and not shared memory.
    EXPECT_NE(copy.get(), mgr.get());
    EXPECT_EQ(copy->paths(), mgr->paths());
    // Both sides are dereferenced to compare the properties; the pointers would differ.
    EXPECT_EQ(*copy->prop_list("/I1"), *mgr->prop_list("/I1"));
    EXPECT_TRUE(copy->prop_list("/I1")->fixed("OLD"));
    EXPECT_EQ(copy->find_prop("/I2/N$1", "NIL")->prop_type(), ORVO_PROP_NULL);
    EXPECT_TRUE(copy->prop_list("/I3")->empty());
    EXPECT_EQ(copy->uid(), mgr->uid());

    // An edit made elsewhere and stored reaches this manager when it loads the stored version.
    copy->set_prop("/I9", Orvo_prop::make_int("W", 9));
    copy->write(status);
    ASSERT_FALSE(status.holds_error());
    // A write by the other session does not reach into this manager, which keeps its old content
    // until load_stored().
    EXPECT_EQ(mgr->prop_list("/I9"), nullptr);
    long edits = mgr->edit_count();
    ASSERT_TRUE(mgr->load_stored(status));
    EXPECT_EQ(mgr->find_prop("/I9", "W")->get_int_value(), 9);
    // Loading counts as an edit, so anyone who watches the count learns that the content may have
    // changed.
    EXPECT_GT(mgr->edit_count(), edits);
}

// The memo of looked-up lists answers for many positions at once (more than its slots, so some
// share one), survives edits inside the lists, and forgets everything once a list is made or
// removed, the manager cleared, or the design edited.
TEST_F(BaMgr, ListMemoAnswersOnlyWhileTheListsStand) {
    Orvo_ba_mgr__Ref mgr = make("/annot/memo");
    int const positions = 600;
    // Sized once and not grown afterwards, so each element keeps its own address for the whole
    // test. The characters themselves are not read.
    std::vector<char> links(positions);  // stand-ins for design links: distinct addresses
    // Returns a temporary string. Core_rstr is a view, so it is made inside each call, where the
    // string lives until the full expression ends; kept in a variable it would dangle.
    auto path = [](int i) { return "/I" + std::to_string(i); };
    auto remember_all = [&] {
        // Even positions have an annotation, /I1 an empty list, the other odd ones none.
        for (int i = 0; i < positions; i += 2)
            mgr->set_prop(Core_rstr(path(i)), Orvo_prop::make_real("DELAY", 0.5));
        mgr->create_prop_list(Core_rstr(path(1)));
        // Remembering comes after all lists are made, because making a list empties the memo.
        // Positions without a list are remembered too, with null as their answer.
        for (int i = 0; i < positions; ++i)
            mgr->remember_list(&links[i], -1, mgr->prop_list(Core_rstr(path(i))));
    };
    // Every answer given is the position's own list; at least the last position remembered
    // is known.
    auto answers_right = [&] {
        // Counts the answers while checking them. A position missing from the memo is skipped, as
        // sharing a slot pushes the earlier one out; a wrong list is what must not happen.
        int known = 0;
        for (int i = 0; i < positions; ++i) {
            // Whether an answer is known comes from the return value and not from the list, since
            // a remembered answer may itself be null.
            Orvo_prop_list* list = nullptr;
            if (!mgr->recall_list(&links[i], -1, list))
                continue;
            ++known;
            EXPECT_EQ(list, mgr->prop_list(Core_rstr(path(i)))) << path(i);
        }
        return known;
    };
    auto knows_none = [&] {
        // Tries each position, since one stale entry in any slot is enough to fail.
        for (int i = 0; i < positions; ++i) {
            Orvo_prop_list* list = nullptr;
            if (mgr->recall_list(&links[i], -1, list))
                return false;
        }
        return true;
    };

    remember_all();
    EXPECT_GT(answers_right(), 0);
    Orvo_prop_list* list = nullptr;
    // The number beside the link is part of the key: it was remembered with -1, so asking with 0
    // finds nothing.
    EXPECT_FALSE(mgr->recall_list(&links[positions - 1], 0, list));  // another pin of a position

    // Edits inside existing lists leave the answers standing.
    mgr->set_prop(Core_rstr(path(0)), Orvo_prop::make_real("DELAY", 1.0));
    // Edits the list directly without naming its path; this also leaves the set of lists as it
    // was, so remembered pointers stay valid.
    mgr->set_prop_in(*mgr->prop_list(Core_rstr(path(2))), Orvo_prop::make_real("DELAY", 2.0));
    mgr->set_prop(Core_rstr(path(0)), Orvo_prop::make_real("DELAY", 3.0));
    // Position 598 is even and so has a real list, which makes this more than a match of two
    // nulls.
    EXPECT_TRUE(mgr->recall_list(&links[positions - 2], -1, list));
    EXPECT_EQ(list, mgr->prop_list(Core_rstr(path(positions - 2))));
    EXPECT_GT(answers_right(), 0);

    struct Case {
        char const* what;
        // A std::function is needed because the changes capture the manager and the helpers of
        // this test.
        std::function<void()> change;
    };
    Case const cases[] = {
        {"a list made for a position remembered without one",
         [&] { mgr->create_prop_list(Core_rstr(path(3))); }},
        {"an empty list removed", [&] { mgr->remove_empty_list(Core_rstr(path(1))); }},
        {"a list removed", [&] { mgr->remove_prop_list(Core_rstr(path(2))); }},
        {"the empty lists removed", [&] { mgr->remove_empty_lists(); }},
        {"the manager cleared", [&] { mgr->clear(); }},
        {"the design edited", [&] { Orvo::note_design_edit(); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs again for each case, which brings back lists that the case before took away. In
        // particular /I1 regains its empty list, so both removals of empty lists have something to
        // remove.
        remember_all();
        ASSERT_GT(answers_right(), 0);
        // The last case makes a static call that does not name the manager, so the memo has to
        // notice a change that no method of its own reports.
        c.change();
        EXPECT_TRUE(knows_none());
        EXPECT_EQ(answers_right(), 0);
    }

}

TEST_F(BaMgr, DamagedContentLeavesTheManagerUnchanged) {
    Orvo_ba_mgr__Ref mgr = make("/annot/damaged");
    mgr->set_prop("/I1", Orvo_prop::make_int("W", 1));
    Core_status status;
    mgr->write(status);
    ASSERT_FALSE(status.holds_error());

    // Writes to a stream in memory, which gives the bare bytes to damage without going through the
    // store.
    Core_btagstream good;
    mgr->write_content(good);
    std::string const bytes = good.bytes();
    // Every truncation and every flipped byte either reads back completely or is refused
    // without a change.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        Orvo_ba_mgr__Ref probe = make("");
        // The probe holds something that the bytes do not. If a failed read had already cleared or
        // replaced content, /keep would be missing or joined by /I1.
        probe->set_prop("/keep", Orvo_prop::make_int("K", 7));
        Core_btagstream in(bytes.substr(0, cut));
        Core_status st;
        EXPECT_FALSE(probe->read_content(in, st)) << cut;
        EXPECT_TRUE(st.holds_error());
        EXPECT_EQ(probe->paths(), std::vector<std::string>{"/keep"});
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        // A fresh copy each time, so exactly one byte differs from the good content.
        std::string bad = bytes;
        // XOR with a value other than zero always alters the byte: 0x00 becomes 0x5a, and 0x5a
        // becomes 0x00.
        bad[at] = static_cast<char>(bad[at] ^ 0x5a);
        Orvo_ba_mgr__Ref probe = make("");
        probe->set_prop("/keep", Orvo_prop::make_int("K", 7));
        Core_btagstream in(bad);
        Core_status st;
        // A changed byte inside a value or name can still give well-formed content, so success is
        // accepted. The test is about refusals, which must set an error and leave /keep alone.
        if (probe->read_content(in, st))
            continue;
        EXPECT_TRUE(st.holds_error());
        EXPECT_EQ(probe->paths(), std::vector<std::string>{"/keep"});
    }
}

TEST_F(BaMgr, FileLocationAndNameGiveThePathBack) {
    Orvo_ba_mgr__Ref mgr = make("/work/annot/timing");
    Core_status status;
    Pelk_file_ptr file = mgr->file(status);
    ASSERT_FALSE(file.null());
    // The location comes without a slash at its end, so one is added between the two parts.
    EXPECT_EQ(file->location().to_string() + "/" + mgr->name().to_string(), "/work/annot/timing");
    EXPECT_TRUE(mgr->type()->is_derived_from(Pelk_idable__Pelk_type_rep));
    // Compares addresses: looking the type up by name must give the same object and not an equal
    // one.
    EXPECT_EQ(Pelk_type_mgr::global_type_mgr()->get("orvo_ba_mgr"), &Orvo_ba_mgr__Pelk_type_rep);
}

TEST_F(BaMgr, ScannerGivesPathAndListAndStaysAtTheEnd) {
    Orvo_ba_mgr__Ref mgr = make("/annot/scan");
    // Added in reverse, so the scan below proves that it follows path order and not the order of
    // insertion.
    mgr->set_prop("/B", Orvo_prop::make_int("W", 2));
    mgr->set_prop("/A", Orvo_prop::make_int("W", 1));
    Core_status status;
    Orvo_ba_scnr scnr(mgr, status, Orvo::make_generic_heap());
    ASSERT_FALSE(status.holds_error());
    // Before reset() the scanner stands on nothing, and asking for its position is allowed: empty
    // path, null list.
    EXPECT_EQ(scnr.path().to_string(), "");
    EXPECT_EQ(scnr.prop_list(), nullptr);
    scnr.reset();
    ASSERT_TRUE(scnr.advance());
    EXPECT_EQ(scnr.path().to_string(), "/A");
    ASSERT_NE(scnr.prop_list(), nullptr);
    EXPECT_EQ(scnr.prop_list()->find("W")->get_int_value(), 1);
    // The increment operator steps like advance() and gives the same kind of answer.
    ASSERT_TRUE(++scnr);
    EXPECT_EQ(scnr.path().to_string(), "/B");
    EXPECT_FALSE(scnr.advance());
    EXPECT_EQ(scnr.path().to_string(), "");
    EXPECT_EQ(scnr.prop_list(), nullptr);
    // /C sorts after /B, so a scanner that merely looked for the next path would find it and come
    // back to life.
    mgr->set_prop("/C", Orvo_prop::make_int("W", 3));
    EXPECT_FALSE(scnr.advance());  // the end stays the end until reset
    scnr.reset();
    std::vector<std::string> seen;
    while (scnr.advance()) seen.push_back(scnr.path().to_string());
    EXPECT_EQ(seen, (std::vector<std::string>{"/A", "/B", "/C"}));
}

// Changes made while a scan is under way, with three or more objects: removing the current
// object, an earlier one, a later one, and adding objects before and after the current one.
TEST_F(BaMgr, ScannerSurvivesChangesDuringTheWalk) {
    struct Case {
        char const* name;
        // A plain function pointer is enough, as these edits capture nothing and get the manager
        // as an argument.
        void (*edit)(Orvo_ba_mgr&);     // applied while standing on "/B"
        std::vector<std::string> rest;  // what the scan yields after "/B"
    };
    // The scan goes on from the current path in sorted order. /AA sorts before /B and is therefore
    // missed, /BB falls between /B and /C and is met next, and a removed /C is passed over.
    Case const cases[] = {
        {"remove current", [](Orvo_ba_mgr& m) { m.remove_prop_list("/B"); }, {"/C", "/D"}},
        {"remove earlier", [](Orvo_ba_mgr& m) { m.remove_prop_list("/A"); }, {"/C", "/D"}},
        {"remove next", [](Orvo_ba_mgr& m) { m.remove_prop_list("/C"); }, {"/D"}},
        {"add before",
         [](Orvo_ba_mgr& m) { m.set_prop("/AA", Orvo_prop::make_int("W", 0)); },
         {"/C", "/D"}},
        {"add after",
         [](Orvo_ba_mgr& m) { m.set_prop("/BB", Orvo_prop::make_int("W", 0)); },
         {"/BB", "/C", "/D"}},
        {"clear", [](Orvo_ba_mgr& m) { m.clear(); }, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Orvo_ba_mgr__Ref mgr = make("");
        for (char const* p : {"/A", "/B", "/C", "/D"})
            mgr->set_prop(p, Orvo_prop::make_int("W", 1));
        Core_status status;
        Orvo_ba_scnr scnr(mgr, status, nullptr);
        scnr.reset();
        ASSERT_TRUE(scnr.advance());
        // The first step reaches /A and the second /B, so each edit has one object behind the
        // scanner and two ahead.
        ASSERT_TRUE(scnr.advance());
        ASSERT_EQ(scnr.path().to_string(), "/B");
        c.edit(*mgr);
        // Applies where the edit took /B away, by itself or by clearing the manager. The scanner
        // must then answer null and not hand out a pointer to the removed list.
        if (mgr->prop_list("/B") == nullptr) {
            EXPECT_EQ(scnr.prop_list(), nullptr);
        }
        std::vector<std::string> rest;
        while (scnr.advance()) rest.push_back(scnr.path().to_string());
        EXPECT_EQ(rest, c.rest);
    }
}

TEST_F(BaMgr, ScannerHoldsItsManager) {
    // The bare pointer serves only for the comparison below; the reference on the next line owns
    // the manager.
    Orvo_ba_mgr* raw = new Orvo_ba_mgr("");
    Orvo_ba_mgr__Ref mgr(raw);
    mgr->set_prop("/I1", Orvo_prop::make_int("W", 1));
    Core_status status;
    // Kept by pointer so that the scanner can be destroyed at a chosen point, after the test's own
    // reference has gone.
    auto scnr = std::make_unique<Orvo_ba_scnr>(mgr, status, nullptr);
    mgr.reset();  // the scanner's count keeps the manager
    scnr->reset();
    ASSERT_TRUE(scnr->advance());
    EXPECT_EQ(scnr->mgr().get(), raw);
    EXPECT_EQ(scnr->prop_list()->count(), 1);
    scnr.reset();  // the last count goes; the sanitizer builds check that nothing leaks
}

TEST_F(BaMgr, ScannerOnNullManagerOrFaultWalksNothing) {
    Orvo_ba_mgr__Ref mgr = make("/annot/fault");
    mgr->set_prop("/I1", Orvo_prop::make_int("W", 1));
    {
        Core_status status;
        Orvo_ba_scnr scnr(Orvo_ba_mgr__Ref(), status, nullptr);
        // A null manager is reported through the status, and the scanner remains an object that
        // can be called: reset() does no harm and advance() says false.
        EXPECT_EQ(status.code(), ORVO_NULL_MODEL);
        EXPECT_TRUE(scnr.failed());
        scnr.reset();
        EXPECT_FALSE(scnr.advance());
        EXPECT_EQ(scnr.prop_list(), nullptr);
    }
    struct Case {
        long nth;
        bool from_then_on;
        // The point is passed once by each scanner built. With nth 2 and from_then_on false just
        // the second fails; with true the second, third and fourth fail, so fired() gives 3.
        std::vector<bool> fails;  // for four scanners built in turn
    };
    Case const cases[] = {
        {1, false, {true, false, false, false}},
        {2, false, {false, true, false, false}},
        {2, true, {false, true, true, true}},
    };
    uint32_t const code = 0x7C01FFF0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.nth);
        // Starts the counting afresh, so that nth and fired() refer to this case and not to
        // scanners built in the one before.
        Core_fault::reset();
        ASSERT_TRUE(Core_fault::arm("orvo.ba_scnr", c.nth, code, c.from_then_on));
        for (bool fails : c.fails) {
            Core_status status;
            Orvo_ba_scnr scnr(mgr, status, nullptr);
            scnr.reset();
            EXPECT_EQ(scnr.failed(), fails);
            // The manager holds one object, so a working scanner succeeds on its first step and a
            // failed one does not move.
            EXPECT_EQ(scnr.advance(), !fails);
            // A scanner that works must also leave its status at 0, so a fault cannot leak into
            // the next one.
            EXPECT_EQ(status.code(), fails ? code : 0u);
            if (fails) {
                EXPECT_EQ(status.arg_text(0, 0), "");
            }
        }
        EXPECT_EQ(Core_fault::fired("orvo.ba_scnr"),
                  static_cast<long>(std::count(c.fails.begin(), c.fails.end(), true)));
    }
}

}  // namespace
