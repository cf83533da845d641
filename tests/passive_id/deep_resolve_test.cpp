// Resolving ids of objects below many generated components: every recorded uid is checked at
// its own level, whether the id holds few entries or more than thirty, and a record with one
// wrong uid is refused whichever entry it is.
#include <gtest/gtest.h>

#include <string>

#include "passive_id_fixture.h"

namespace passive_id_test {
namespace {

int const LEVELS = 40;

// L0 (the top) to L40; level k holds I$1 and H2 bound to level k + 1, a primitive U1 with the
// generated pin P$3 and the nets W1, N$2.
std::string deep_design() {
    std::string text = "model GEN_P primitive\n  pin A P$3\n";
    for (int k = 0; k <= LEVELS; ++k) {
        text += "model L" + std::to_string(k) + " schematic\n";
        if (k < LEVELS) {
            std::string const below = "L" + std::to_string(k + 1);
            text += "  inst I$1 model " + below + "\n  inst H2 model " + below + "\n";
        }
        text += "  inst U1 prim GEN_P\n  net W1\n  net N$2\n";
    }
    return text + "viewpoint deep top L0\n";
}

class Deep_resolve_test : public Chd_session_test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chd_test::load_built(deep_design().c_str(), design));
        vpt = design.viewpoint;
        start("cd");
    }
    void TearDown() override { design.clear(); }

    // "/I$1/H2/I$1/..." down to level depth, with a generated component every other level
    // from the top (gen_every 2) or at every level (gen_every 1).
    static std::string hier_path(int depth, int gen_every) {
        std::string path;
        for (int k = 0; k < depth; ++k) path += (k % gen_every == 0) ? "/I$1" : "/H2";
        return path;
    }

    std::unique_ptr<Chd_passive_id> id_of(std::string const& path, Kind kind) {
        Core_status status;
        return std::make_unique<Chd_passive_id>(cursor_in(vpt, path, kind), status,
                                                chd__misc_heap);
    }

    // The id's record with entry `wrong` given another uid (none changed for -1), read back.
    static std::unique_ptr<Chd_passive_id> reread(Chd_passive_id const& id, long wrong) {
        Entries entries = entries_of(id);
        Core_btagstream stream;
        stream << static_cast<long>(id.object_type()) << id.pathname()
               << static_cast<long>(entries.size());
        for (long i = 0; i < static_cast<long>(entries.size()); ++i)
            stream << Core_rstr(entries[i].first)
                   << (i == wrong ? Core_uuid(true) : entries[i].second);
        auto back = std::make_unique<Chd_passive_id>();
        back->read(stream);
        EXPECT_TRUE(stream.good());
        return back;
    }

    Core_uuid uid(std::string const& model) { return design.model(model.c_str())->uid(); }

    Orvo_built_design design;
};

struct Deep_case {
    char const* name;
    int depth;
    int gen_every;
    char const* leaf;  // below the hierarchical path
    Kind kind;
};

TEST_F(Deep_resolve_test, EveryEntryIsCheckedAtItsLevel) {
    Deep_case const cases[] = {
        {"instance, a few generated levels", 6, 2, "/U1", INST},
        {"generated net below generated levels", 9, 2, "/N$2", NET},
        {"instance below more generated levels than an id plans for", LEVELS, 1, "/U1", INST},
        {"generated pin on a primitive, deep", LEVELS - 3, 1, "/U1/P$3", PIN},
        {"generated pin on a primitive, shallow", 3, 2, "/U1/P$3", PIN},
        {"user-named pin on a primitive", 7, 1, "/U1/A", PIN},
        {"generated instance itself at the bottom", 10, 1, "", INST},
    };
    for (Deep_case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = hier_path(c.depth, c.gen_every) + c.leaf;
        Orvo_design_cursor const object = cursor_in(vpt, path, c.kind);
        ASSERT_TRUE(object.is_valid()) << path;
        auto id = id_of(path, c.kind);
        long const n = static_cast<long>(entries_of(*id).size());
        ASSERT_GT(n, 0);
        Core_status status;
        // Twice: the second resolve of an id goes the way the first one found.
        EXPECT_EQ(id->current_object(status), object);
        EXPECT_EQ(id->current_object(status), object);
        EXPECT_EQ(reread(*id, -1)->current_object(status), object);
        for (long wrong = 0; wrong < n; ++wrong) {
            SCOPED_TRACE(wrong);
            auto bad = reread(*id, wrong);
            EXPECT_TRUE(bad->current_object(status).is_null());
            EXPECT_TRUE(bad->current_object(status).is_null());
        }
        EXPECT_TRUE(status.ok());
    }
}

// An id's entries are built together (the names beside the items): every entry keeps its own
// name and uid, also past the first thirty-two of a long climb, and a copy read from the
// record is equal entry by entry.
TEST_F(Deep_resolve_test, EveryEntryHoldsItsOwnNameAndUid) {
    struct Names_case {
        int depth;
        int gen_every;
        char const* leaf;
        Kind kind;
    };
    Names_case const cases[] = {
        {LEVELS, 1, "/N$2", NET}, {LEVELS - 3, 1, "/U1/P$3", PIN}, {5, 2, "/U1", INST}};
    for (Names_case const& c : cases) {
        std::string const path = hier_path(c.depth, c.gen_every) + c.leaf;
        SCOPED_TRACE(path);
        auto id = id_of(path, c.kind);
        Entries expected;
        std::string const leaf = std::string(c.leaf).substr(std::string(c.leaf).rfind('/') + 1);
        if (c.kind == PIN) {
            // The pin with the placeholder, its primitive instance with the level above.
            expected.emplace_back(leaf, placeholder());
            expected.emplace_back("U1", uid("L" + std::to_string(c.depth)));
        } else if (chd_passive_id_util::is_generated(Core_rstr(leaf))) {
            expected.emplace_back(leaf, uid("L" + std::to_string(c.depth)));
        }
        for (int k = c.depth - 1; k >= 0; --k)
            if (k % c.gen_every == 0)
                expected.emplace_back("I$1", uid("L" + std::to_string(k)));
        EXPECT_EQ(entries_of(*id), expected);
        EXPECT_EQ(entries_of(*reread(*id, -1)), expected);
    }
}

TEST_F(Deep_resolve_test, ARecordReadIntoAnUsedIdIsResolvedForItsOwnPath) {
    std::string const shallow = hier_path(4, 1) + "/U1";
    std::string const deep = hier_path(10, 1) + "/N$2";
    auto id = id_of(deep, NET);
    Core_status status;
    ASSERT_EQ(id->current_object(status), cursor_in(vpt, deep, NET));
    // The same id now holds the shallow path's record: resolving follows that record only.
    auto source = id_of(shallow, INST);
    Core_btagstream stream;
    source->write(stream);
    id->read(stream);
    ASSERT_TRUE(stream.good());
    EXPECT_EQ(id->current_object(status), cursor_in(vpt, shallow, INST));
    auto bad = reread(*id, 2);
    EXPECT_TRUE(bad->current_object(status).is_null());
    EXPECT_TRUE(status.ok());
}

}  // namespace
}  // namespace passive_id_test
