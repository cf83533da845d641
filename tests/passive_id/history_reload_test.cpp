// Undo after a model update: an edit of an object the update kept is found again by its passive
// id and undone; one of an object the update replaced (its generated name now stands for an
// object of another model) ends the history with a code instead of editing the wrong object.
#include <string>
#include <vector>

#include "chd/chd_errmgr.h"
#include "chd/chd_history.h"
#include "passive_id_fixture.h"

namespace passive_id_test {
namespace {

class History_reload_test : public Passive_id_test {
  protected:
    void annotate(char const* path, char const* value) {
        Core_status status;
        tool->begin_change(status, 0, false);
        tool->change(at(path, INST), Orvo_prop::make_str("NOTE", value), false,
                     Chd_client::CHD_ADD_PROP, status, false, false);
        tool->end_change(status);
        ASSERT_TRUE(status.empty()) << std::hex << status.code();
    }
    std::string note(char const* path) {
        Orvo_prop const* p = vpt->ba_mgr(0)->find_prop(Core_rstr(path), Orvo_prop_name("NOTE"));
        return p == nullptr ? "-" : p->get_str_value().to_string();
    }
};

TEST_F(History_reload_test, AKeptObjectIsUndoneAReplacedOneEndsTheHistory) {
    annotate("/H1/I$5", "first");  // a generated name: its id holds HALF's uid
    annotate("/H1/U2", "second");  // a plain name: the path alone names it
    Core_status rebound;
    rebind_half(rebound);
    ASSERT_TRUE(at("/H1/I$5", INST).is_valid());  // the path leads somewhere, in HALF2

    Core_status status;
    tool->undo(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(note("/H1/U2"), "-");
    tool->redo(status);
    tool->undo(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(obj->history().undo_count(), 1u);

    tool->undo(status);
    ASSERT_EQ(chd_test::codes(status),
              (std::vector<uint32_t>{CHD_HISTORY_ENDED, CHD_FAILED}));
    EXPECT_EQ(status.arg_text(1, 0), "/H1/I$5");
    EXPECT_EQ(status.arg_text(1, 1), "NOTE");
    EXPECT_EQ(note("/H1/I$5"), "first");  // the annotation stays: nothing was edited
    EXPECT_EQ(obj->history().undo_count(), 0u);
    EXPECT_EQ(obj->history().redo_count(), 1u);  // the kept object's edit can still be redone
    status.reset();
    tool->redo(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(note("/H1/U2"), "second");
}

}  // namespace
}  // namespace passive_id_test
