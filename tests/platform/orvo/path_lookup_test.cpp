// Path lookup from the top (hier_ref) on a design wide enough for the children's name index and
// deep enough for the walk to start below the components it shares with the previous lookup:
// whatever the order of lookups, and after the tree is rebuilt, every answer is the one a
// step-by-step search of the children gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tree_fixture.h"

namespace {

// LEAF has sixteen instances and fourteen nets, among them names of exactly eight characters and
// longer names that share their first eight; MID and TOP have more than eight children,
// hierarchical ones among them, some with generated names.
std::string wide_design() {
    std::string text = "model INV primitive\n  pin A Y P$3\nmodel LEAF schematic\n";
    for (int i = 0; i < 12; ++i) text += "  inst U" + std::to_string(i) + " prim INV\n";
    for (int i = 0; i < 11; ++i) text += "  net W" + std::to_string(i) + "\n";
    for (char const* name : {"ABCDEFGH", "ABCDEFGHI", "LONGNAME_A0", "LONGNAME_A1"})
        text += std::string("  inst ") + name + " prim INV\n";
    text += "  net LONGNAME_N1\n  net ABCDEFGN\n";
    text += "  net N$3\nmodel MID schematic\n  inst L0 model LEAF\n  inst I$1 model LEAF\n";
    for (int i = 0; i < 8; ++i) text += "  inst P" + std::to_string(i) + " prim INV\n";
    text += "  net N$4\n  net W0\nmodel TOP schematic\n";
    for (int i = 0; i < 3; ++i) text += "  inst M" + std::to_string(i) + " model MID\n";
    text += "  inst I$9 model MID\n";
    for (int i = 0; i < 6; ++i) text += "  inst X" + std::to_string(i) + " prim INV\n";
    text += "  net CLK\nviewpoint vpt top TOP\n";
    return text;
}

struct Lookup {
    std::string path;
    long kind;
};

struct PathLookup : ::testing::Test {
    Pelk_store store;
    Pelk_store_scope scope{store};
    Core_status load_status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(wide_design().c_str(), load_status);

    // The same lookup by scanning children: the first instance of each name down the path, then
    // the object of the kind asked for.
    Orvo_design_cursor by_scanning(std::string const& path, long kind) {
        Orvo_design_cursor at = vpt->root_design_cursor();
        if (path == "/")
            return kind == 2 ? at : Orvo_design_cursor();
        std::vector<std::string> parts;
        for (std::size_t i = 1; i <= path.size();) {
            std::size_t j = std::min(path.find('/', i), path.size());
            parts.push_back(path.substr(i, j - i));
            i = j + 1;
        }
        for (std::size_t k = 0; k < parts.size(); ++k) {
            bool const last = k + 1 == parts.size();
            if (last && kind == 1) {
                Orvo_pin_list const* pins = at.pin_list();
                long pin = pins ? pins->index_of(Core_rstr(parts[k].c_str())) : -1;
                return pin < 0 ? Orvo_design_cursor() : Orvo_design_cursor(at.link(), pin);
            }
            Orvo_dtree_scnr scnr(at, last && kind == 0 ? 2 : 1);
            Orvo_design_cursor found;
            while (found.is_null() && ++scnr) {
                if (leaf_of(scnr.curr()) == parts[k])
                    found = scnr.curr();
            }
            if (found.is_null())
                return found;
            at = found;
        }
        return at;
    }

    // Every instance and net as its kind, each instance's pins too, in depth-first order.
    void collect(Orvo_design_cursor const& at, std::vector<Lookup>& out) {
        Orvo_dtree_scnr scnr(at, 0);
        while (++scnr) {
            std::string const path = path_of(scnr.curr());
            bool const net = scnr.curr().position_flags() == 1;
            out.push_back({path, net ? 0L : 2L});
            if (net)
                continue;
            out.push_back({path + "/A", 1});
            out.push_back({path + "/P$3", 1});
            collect(scnr.curr(), out);
        }
    }

    // Misses and malformed paths beside each lookup, so that they meet a remembered walk.
    static std::vector<Lookup> with_misses(std::vector<Lookup> const& lookups) {
        std::vector<Lookup> out;
        for (Lookup const& l : lookups) {
            out.push_back(l);
            out.push_back({l.path, 2});
            out.push_back({l.path, 0});
            out.push_back({l.path + "/N$3", 0});
            out.push_back({l.path + "/W0", 0});
            out.push_back({l.path + "/NOPE", 2});
            // Misses that share a name's first eight characters, or differ only past them.
            out.push_back({l.path + "/ABCDEFGHJ", 2});
            out.push_back({l.path + "/LONGNAME_A2", 2});
            out.push_back({l.path + "/LONGNAME_N0", 0});
            out.push_back({l.path + "/LONGNAME_N1", 0});
            out.push_back({l.path + "/", 2});
            out.push_back({l.path + "//U1", 2});
            std::size_t const second = l.path.find('/', 1);
            if (second != std::string::npos)
                out.push_back({l.path.substr(0, second) + "/" + l.path.substr(second), 2});
        }
        return out;
    }

    static bool malformed(std::string const& path) {
        return path.back() == '/' || path.find("//") != std::string::npos;
    }

    void expect_like_scanning(std::vector<Lookup> const& lookups) {
        for (Lookup const& l : lookups) {
            SCOPED_TRACE(l.path + " kind " + std::to_string(l.kind));
            Core_status st;
            Orvo_design_cursor found =
                vpt->hier_ref(l.path.c_str(), st, Orvo_design_cursor::NULL_DC, l.kind);
            if (malformed(l.path)) {
                EXPECT_EQ(st.code(), ORVO_BAD_PATH);
                EXPECT_TRUE(found.is_null());
                continue;
            }
            EXPECT_TRUE(st.ok());
            Orvo_design_cursor expected = by_scanning(l.path, l.kind);
            EXPECT_EQ(found, expected);
            if (!found.is_null()) {
                EXPECT_TRUE(found.is_valid());
            }
        }
    }
};

TEST_F(PathLookup, AnswersAsAScanOfTheChildrenInAnyOrder) {
    ASSERT_FALSE(vpt.null()) << load_status.arg_text(0, 0) << load_status.arg_text(0, 1);
    std::vector<Lookup> lookups;
    collect(vpt->root_design_cursor(), lookups);
    ASSERT_GT(lookups.size(), 400u);
    std::vector<Lookup> const in_order = with_misses(lookups);
    expect_like_scanning(in_order);
    std::vector<Lookup> reversed(in_order.rbegin(), in_order.rend());
    expect_like_scanning(reversed);
    std::vector<Lookup> shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    expect_like_scanning(shuffled);
    // Lookups from a start cursor are not from the top; they leave the next one unharmed.
    Core_status st;
    Orvo_design_cursor m1 = vpt->hier_ref("/M1", st, Orvo_design_cursor::NULL_DC, 2);
    EXPECT_EQ(vpt->hier_ref("I$1/U3", st, m1, 0), by_scanning("/M1/I$1/U3", 0));
    expect_like_scanning({{"/M1/I$1/U3", 2}, {"/I$1/U3", 2}, {"/M1/I$1", 2}});
}

TEST_F(PathLookup, AfterARebuildEveryAnswerIsAPositionOfTheNewTree) {
    ASSERT_FALSE(vpt.null());
    std::vector<Lookup> lookups;
    collect(vpt->root_design_cursor(), lookups);
    std::vector<Orvo_design_cursor> before;
    for (Lookup const& l : lookups) {
        Core_status st;
        before.push_back(vpt->hier_ref(l.path.c_str(), st, Orvo_design_cursor::NULL_DC, l.kind));
    }
    // Rebuild below one hierarchical instance, then below the root.
    Core_status st;
    for (char const* changed : {"/M1/I$1", "/"}) {
        SCOPED_TRACE(changed);
        vpt->object_change_list().add(
            vpt->hier_ref(changed, st, Orvo_design_cursor::NULL_DC, 2));
        vpt->revalidate(st, false);
        vpt->object_change_list().clear(true);
        ASSERT_TRUE(st.ok());
        expect_like_scanning(lookups);
    }
    for (Orvo_design_cursor const& old : before) EXPECT_FALSE(old.is_valid());
    // Positions that nothing holds are freed by a rebuild; the lookup after it must not stand
    // on them (the sanitizer build sees a read of one).
    EXPECT_TRUE(vpt->hier_ref("/M2/I$1/U4", st, Orvo_design_cursor::NULL_DC, 2).is_valid());
    vpt->object_change_list().add_root();
    vpt->revalidate(st, false);
    vpt->object_change_list().clear(true);
    expect_like_scanning({{"/M2/I$1/U4", 2}, {"/M2/I$1/U5", 2}, {"/M2/I$1/W2", 0}});
    // The same path, looked up twice across a rebuild, never answers the old position.
    Orvo_design_cursor deep = vpt->hier_ref("/I$9/L0/U7", st, Orvo_design_cursor::NULL_DC, 2);
    vpt->object_change_list().add(vpt->hier_ref("/I$9", st, Orvo_design_cursor::NULL_DC, 2));
    vpt->revalidate(st, false);
    vpt->object_change_list().clear(true);
    Orvo_design_cursor again = vpt->hier_ref("/I$9/L0/U7", st, Orvo_design_cursor::NULL_DC, 2);
    EXPECT_FALSE(deep.is_valid());
    ASSERT_TRUE(again.is_valid());
    EXPECT_NE(again, deep);
    EXPECT_EQ(path_of(again), "/I$9/L0/U7");
}

TEST_F(PathLookup, ANewTopModelGivesANewTree) {
    ASSERT_FALSE(vpt.null());
    Core_status st;
    Orvo_design_cursor old = vpt->hier_ref("/M0/L0/U1", st, Orvo_design_cursor::NULL_DC, 2);
    ASSERT_TRUE(old.is_valid());
    vpt->set_top_model(vpt->top_model());
    Orvo_design_cursor now = vpt->hier_ref("/M0/L0/U1", st, Orvo_design_cursor::NULL_DC, 2);
    EXPECT_FALSE(old.is_valid());
    ASSERT_TRUE(now.is_valid());
    EXPECT_NE(now, old);
    expect_like_scanning({{"/M0/L0/U1", 2}, {"/M0/L0", 2}, {"/M0/L0/A", 1}});
}

}  // namespace
