// Building passive ids: path, kind and the recorded (name, level uid) entries, without and
// during an operation.
#include <gmock/gmock.h>

#include "chd/core/core_reg_exp.h"

#include "passive_id_fixture.h"

namespace passive_id_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct Build_case {
    char const* path;
    Kind kind;
    int type;
    // Expected entries: name and the model whose uid it holds (null: the placeholder).
    std::vector<std::pair<char const*, char const*>> entries;
};

std::vector<Build_case> const BUILD_CASES = {
    {"/", INST, 2, {}},
    {"/I$12", INST, 2, {{"I$12", "TOP"}}},
    {"/U1", INST, 2, {}},
    {"/H1/I$5", INST, 2, {{"I$5", "HALF"}}},
    {"/I$7/I$5", INST, 2, {{"I$5", "HALF"}, {"I$7", "TOP"}}},
    {"/I$7/U2", INST, 2, {{"I$7", "TOP"}}},
    {"/H10/I$5", INST, 2, {{"I$5", "HALF"}}},
    {"/N$4", NET, 0, {{"N$4", "TOP"}}},
    {"/H1/N$3", NET, 0, {{"N$3", "HALF"}}},
    {"/H1/N1", NET, 0, {}},
    {"/I$7/N1", NET, 0, {{"I$7", "TOP"}}},
    // A generated pin on a primitive: the placeholder, then the instance's internal name.
    {"/U1/P$3", PIN, 1, {{"P$3", nullptr}, {"UX1", "TOP"}}},
    {"/I$12/P$3", PIN, 1, {{"P$3", nullptr}, {"I$12", "TOP"}}},
    {"/H1/I$5/P$3", PIN, 1, {{"P$3", nullptr}, {"I$5", "HALF"}}},
    // A generated pin on a hierarchical instance: the instance's model, then the level above.
    {"/H1/P$9", PIN, 1, {{"P$9", "HALF"}, {"H1", "TOP"}}},
    {"/I$7/P$9", PIN, 1, {{"P$9", "HALF"}, {"I$7", "TOP"}}},
    // An ordinary pin records only the generated components above it.
    {"/U1/A", PIN, 1, {}},
    {"/I$12/A", PIN, 1, {{"I$12", "TOP"}}},
    {"/I$7/X", PIN, 1, {{"I$7", "TOP"}}},
    {"/I$7/I$5/Y", PIN, 1, {{"I$5", "HALF"}, {"I$7", "TOP"}}},
};

TEST_F(Passive_id_test, EveryKindOfObjectRecordsItsGeneratedComponents) {
    for (Build_case const& c : BUILD_CASES) {
        SCOPED_TRACE(c.path);
        auto id = id_of(c.path, c.kind);
        EXPECT_EQ(id->pathname().to_string(), c.path);
        EXPECT_EQ(id->object_type(), c.type);
        Entries expected;
        for (auto const& e : c.entries)
            expected.emplace_back(e.first, e.second ? uid(e.second) : placeholder());
        EXPECT_THAT(entries_of(*id), ElementsAreArray(expected));
    }
}

TEST_F(Passive_id_test, PlaceholderIsOneValueForTheProcessAndNoModelUid) {
    auto a = id_of("/U1/P$3", PIN);
    auto b = id_of("/I$12/P$3", PIN);
    Core_uuid pa = entries_of(*a).at(0).second;
    EXPECT_EQ(pa, entries_of(*b).at(0).second);
    for (char const* model : {"GEN_P", "HALF", "HALF2", "TOP"}) EXPECT_NE(pa, uid(model)) << model;
}

TEST_F(Passive_id_test, ConstructionResetsTheStatusAndNullCursorGivesAnEmptyId) {
    Core_status status;
    status.push(0x7A0100FF, Core_rstr("earlier"));
    Chd_passive_id id(at("/I$12", INST), status, chd__misc_heap);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(entries_of(id).size(), 1u);

    status.push(0x7A0100FF, Core_rstr("earlier"));
    Chd_passive_id none(Orvo_design_cursor::NULL_DC, status, chd__misc_heap);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(none.object_type(), Chd_passive_id::NO_TYPE);
    ASSERT_NE(none.uid_list(), nullptr);
    EXPECT_THAT(entries_of(none), IsEmpty());
}

TEST_F(Passive_id_test, IdsLiveOnTheGivenHeap) {
    Core_cheap heap;
    {
        Core_status status;
        Chd_passive_id id(at("/I$7/I$5", INST), status, &heap);
        EXPECT_EQ(id.heap(), &heap);
        EXPECT_EQ(entries_of(id).size(), 2u);
        EXPECT_GT(heap.live_blocks(), 0);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
}

// A client that records the ids of some objects while it is pre-notified, when the operation's
// root-of-changes table is in place.
class Id_recorder : public Chd_client {
  public:
    explicit Id_recorder(std::vector<std::pair<std::string, Kind>> objects)
        : Chd_client(1, 0, "recorder"), objects_(std::move(objects)) {}
    void pre_notify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                    CHD_CHANGE_TYPE, bool, Core_status&) override {
        if (!entries.empty())
            return;
        table_seen = Chd_obj__p->root_of_changes_lst_p() != nullptr;
        for (auto const& o : objects_) {
            Core_status lookup;
            Orvo_design_cursor dc = Chd_obj__p->Chd_viewpoint()->hier_ref(
                o.first, lookup, Orvo_design_cursor::NULL_DC, o.second);
            Core_status status;
            Chd_passive_id id(dc, status, chd__misc_heap);
            entries.push_back(entries_of(id));
        }
    }
    std::vector<Entries> entries;
    bool table_seen = false;

  private:
    std::vector<std::pair<std::string, Kind>> objects_;
};

struct Operation_case {
    char const* changed;  // the object whose property the operation changes
    char const* path;
    Kind kind;
    std::vector<std::pair<char const*, char const*>> during;
};

std::vector<Operation_case> const OPERATION_CASES = {
    // The changed object itself.
    {"/I$7", "/I$7", INST, {}},
    // Below it, nothing generated in the rest of the path.
    {"/I$7", "/I$7/U2", INST, {}},
    {"/I$7", "/I$7/N1", NET, {}},
    {"/I$7", "/I$7/X", PIN, {}},
    // Below it, a generated component in the rest: the full list.
    {"/I$7", "/I$7/I$5", INST, {{"I$5", "HALF"}, {"I$7", "TOP"}}},
    {"/I$7", "/I$7/P$9", PIN, {{"P$9", "HALF"}, {"I$7", "TOP"}}},
    // Elsewhere: as without an operation.
    {"/I$7", "/I$12", INST, {{"I$12", "TOP"}}},
    // The key is searched as a pattern anywhere in the path, and the rest is what follows the
    // match: "/I$7" is found in "/I$70/U2" (rest "0/U2") and "/U2" at the end of "/I$7/U2".
    {"/I$7", "/I$70/U2", INST, {}},
    {"/I$7", "/I$70/I$5", INST, {{"I$5", "HALF"}, {"I$70", "TOP"}}},
    {"/U2", "/I$7/U2", INST, {}},
    // A key's pattern characters keep their meaning: "/I$8[1]" is the pattern "/I$81", which
    // no path below it holds, so only the key itself gets no entries.
    {"/I$8[1]", "/I$8[1]", INST, {}},
    {"/I$8[1]", "/I$8[1]/U2", INST, {{"I$8[1]", "TOP"}}},
    {"/I$8[1]", "/I$8[1]/I$5", INST, {{"I$5", "HALF"}, {"I$8[1]", "TOP"}}},
};

TEST_F(Passive_id_test, DuringAnOperationTheRootOfChangesDecides) {
    for (Operation_case const& c : OPERATION_CASES) {
        SCOPED_TRACE(std::string(c.changed) + " " + c.path);
        Id_recorder recorder({{c.path, c.kind}});
        Core_status status;
        change_nettype({c.changed}, status);
        ASSERT_TRUE(status.ok()) << status.code();
        ASSERT_TRUE(recorder.table_seen);
        ASSERT_EQ(recorder.entries.size(), 1u);
        Entries expected;
        for (auto const& e : c.during) expected.emplace_back(e.first, uid(e.second));
        EXPECT_THAT(recorder.entries[0], ElementsAreArray(expected));
    }
}

TEST_F(Passive_id_test, AfterTheOperationEveryGeneratedComponentCountsAgain) {
    Id_recorder recorder({{"/I$7/U2", INST}});
    Core_status status;
    change_nettype({"/I$7"}, status);
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(recorder.entries.size(), 1u);
    EXPECT_THAT(recorder.entries[0], IsEmpty());
    // The flushed table is empty but still there.
    ASSERT_NE(obj->root_of_changes_lst_p(), nullptr);
    auto id = id_of("/I$7/U2", INST);
    EXPECT_THAT(entries_of(*id), ElementsAreArray(Entries{{"I$7", uid("TOP")}}));
}

}  // namespace
}  // namespace passive_id_test

namespace passive_id_test {
namespace {

TEST(Generated_name, OneOfINPImmediatelyFollowedByDollar) {
    struct Case {
        char const* name;
        bool generated;
    };
    for (Case c : std::vector<Case>{{"I$12", true},
                                    {"N$3", true},
                                    {"P$3", true},
                                    {"AI$1", true},
                                    {"I$", true},
                                    {"X$1", false},
                                    {"i$1", false},
                                    {"I1$", false},
                                    {"I", false},
                                    {"$", false},
                                    {"", false},
                                    {"INP", false},
                                    {"$I$", true},
                                    {"NN$", true},
                                    {"P$$", true},
                                    {"x$I", false},
                                    {"/top/U$1/N$", true}}) {
        EXPECT_EQ(chd_passive_id_util::is_generated(Core_rstr(c.name)), c.generated) << c.name;
        // The same answer as the pattern itself.
        Core_reg_exp pattern(Core_rstr("[INP]\\$"), nullptr, nullptr);
        EXPECT_EQ(pattern.found_in(Core_rstr(c.name)), c.generated) << c.name;
    }
}

}  // namespace
}  // namespace passive_id_test
