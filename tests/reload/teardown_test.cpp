// Callbacks that destroy the master or the distributor in the middle of a model update.
#include "reload_fixture.h"

namespace reload_test {
namespace {

struct Teardown_case {
    char const* name;
    char const* callback;        // the callback of client A that destroys
    bool master;                 // true: the master; false: the distributor
    int option;                  // the operation's option (3 names the primitive /U1)
    char const* model = "HALF";  // the changed model the operation names
};

inline void PrintTo(Teardown_case const& c, std::ostream* os) {
    *os << c.name;
}

class Teardown_test : public Reload_test, public ::testing::WithParamInterface<Teardown_case> {};

TEST_P(Teardown_test, UpdateEndsWithTheGenericFailure) {
    Teardown_case const& c = GetParam();
    Recording_client& a = client("A", 1, 1);
    a.register_verify_prim();
    a.answer_in("model_used_by_primitive", true);
    a.on(c.callback, [this, &c] {
        if (c.master) {
            master.reset();
        } else {
            obj.reset();
        }
    });
    touch_model(c.model);
    Core_status status;
    Tool& t = the_tool();
    t.begin_reload(status);
    if (c.option == T::CHD_RELOAD_INSTANCE) {
        t.reload_model(status, T::CHD_RELOAD_INSTANCE, at("/U1"), Orvo_valid_model__Ref());
    }
    t.reload_model(status, T::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC, model(c.model));
    t.end_reload(status);
    EXPECT_TRUE(status.holds_error());
    // After the destruction A is asked nothing more; without the master its distributor only
    // closes A's open bracket.
    ASSERT_FALSE(log.lines().empty());
    std::string const last = log.lines().back();
    bool const destroying_call = last.rfind(std::string("A ") + c.callback, 0) == 0;
    bool const bracket_closed = c.master && last.rfind("A end_notify", 0) == 0;
    // Cut short in pre-notification, the update still asks the live clients to recover.
    bool const recovered = c.master && std::string(c.callback) == "pre_notify_reload" &&
                           last == "A recover_from_notify_error";
    EXPECT_TRUE(destroying_call || bracket_closed || recovered) << last;
    if (obj) {
        EXPECT_EQ(obj->reload_queue(), nullptr);
        EXPECT_EQ(obj->partial_reload_queue(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reload, Teardown_test,
    ::testing::Values(
        Teardown_case{"MasterInVerify", "verify_reload", true, 2},
        Teardown_case{"DistributorInVerify", "verify_reload", false, 2},
        Teardown_case{"MasterInPreNotify", "pre_notify_reload", true, 2},
        Teardown_case{"DistributorInPreNotify", "pre_notify_reload", false, 2},
        Teardown_case{"MasterInPostNotify", "post_notify_reload", true, 2},
        Teardown_case{"DistributorInPostNotify", "post_notify_reload", false, 2},
        Teardown_case{"MasterInPrimCheck", "verify_prim_model_update", true, 3},
        Teardown_case{"DistributorInPrimCheck", "verify_prim_model_update", false, 3},
        Teardown_case{"MasterInSearch", "model_used_by_primitive", true, 2, "NAND2_V"},
        Teardown_case{"DistributorInSearch", "model_used_by_primitive", false, 2, "NAND2_V"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reload_test
