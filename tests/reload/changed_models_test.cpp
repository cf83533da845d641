// The tool's step from "the store changed" to a reload: reload_changed_models names every
// model the viewpoint uses whose stored version is new, and runs one ordinary reload of them.
#include <algorithm>
#include <string>
#include <vector>

#include "reload_fixture.h"

namespace reload_test {
namespace {

using Lines = std::vector<std::string>;

class Changed_models_test : public Reload_test {};

TEST_F(Changed_models_test, NothingChangedRunsNoOperation) {
    client("A", 1, 1);
    Core_status status;
    EXPECT_EQ(the_tool().reload_changed_models(status), 0);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(obj->partial_reload_queue(), nullptr);
}

TEST_F(Changed_models_test, EveryChangedObjectOfTheViewpointIsReloadedOnce) {
    struct Case {
        char const* name;
        std::vector<char const*> models, parts;
        long named;
        Lines told;  // among the post-notifications
    } const cases[] = {
        {"one model", {"HALF"}, {}, 1, {"A post_notify_reload /H1", "A post_notify_reload /H2"}},
        {"two models", {"HALF", "NAND2_V"}, {}, 2,
         {"A post_notify_reload /H1", "A post_notify_reload /L1"}},
        // A part is reached only by the search of everything: the operation becomes option 1,
        // and the instances of the part file the root, which the update rebuilds.
        {"a part", {}, {"NAND2"}, 1, {"A post_notify_reload /"}},
        {"a model and a part", {"HALF"}, {"NAND2"}, 2, {"A post_notify_reload /"}},
    };
    client("A", 1, 1);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        for (char const* m : c.models) touch_model(m);
        for (char const* p : c.parts) touch_part(p);
        Core_status status;
        EXPECT_EQ(the_tool().reload_changed_models(status), c.named);
        EXPECT_TRUE(status.empty()) << std::hex << status.code();
        Lines const post = lines_of("A post_notify_reload");
        for (std::string const& line : c.told)
            EXPECT_NE(std::find(post.begin(), post.end(), line), post.end()) << line;
        // Loaded: asked again, nothing is new.
        Core_status again;
        EXPECT_EQ(the_tool().reload_changed_models(again), 0);
        EXPECT_TRUE(again.empty());
        EXPECT_EQ(obj->partial_reload_queue(), nullptr);
        EXPECT_EQ(obj->reload_queue(), nullptr);
    }
}

// A model removed from the store cannot be loaded again: it is not named (its update would
// fail for every other model with it), and what changed beside it is reloaded.
TEST_F(Changed_models_test, AModelRemovedFromTheStoreIsLeftOut) {
    client("A", 1, 1);
    ASSERT_TRUE(store.backend().remove(model("BUF_P")->do_pathname().to_string()));
    Core_status status;
    EXPECT_EQ(the_tool().reload_changed_models(status), 0);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    touch_model("HALF");
    EXPECT_EQ(the_tool().reload_changed_models(status), 1);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_FALSE(lines_of("A post_notify_reload /H1").empty());
}

TEST_F(Changed_models_test, RefusedInsideAnotherOperationAndWithoutADistributor) {
    client("A", 1, 1);
    touch_model("HALF");
    Core_status status;
    the_tool().begin_reload(status);
    // An operation is open: the second opening is refused and nothing is reloaded.
    Core_status inner;
    the_tool().reload_changed_models(inner);
    EXPECT_EQ(inner.code(), CHD_RELOAD_ALREADY_OPEN);
    EXPECT_TRUE(lines_of("A post_notify_reload").empty());
    the_tool().end_reload(status);

    Chd_obj* const current = Chd_obj__p;
    Chd_obj__p = nullptr;
    Core_status none;
    EXPECT_EQ(the_tool().reload_changed_models(none), 0);
    EXPECT_EQ(none.code(), CHD_FAILED);
    Chd_obj__p = current;
}

}  // namespace
}  // namespace reload_test
