// The change fixture with whole change operations in one call, for the tests of the history
// and of undo and redo.
#ifndef CHD_TESTS_CHANGE_HISTORY_FIXTURE_H
#define CHD_TESTS_CHANGE_HISTORY_FIXTURE_H

#include <functional>
#include <string>

#include "change_fixture.h"
#include "chd/chd_history.h"

namespace change_test {

class History_fixture : public Change_test {
  public:
    Chd_history& history() { return obj->history(); }

    // Runs one change made of the edits that edits() queues; answers the outcome's status.
    Core_status run(std::function<void()> const& edits, bool clear_ba = false) {
        Core_status status;
        tool->begin_change(status, 0, clear_ba);
        EXPECT_FALSE(status.holds_error()) << std::hex << status.code();
        edits();
        tool->end_change(status);
        return status;
    }
    // Queues an edit of the object at path; a refusal is a test failure.
    void edit(std::string const& path, Orvo_prop const& prop, Chd_client::CHD_CHANGE_TYPE type) {
        Core_status status;
        tool->change(at(path), prop, false, type, status, false, false);
        EXPECT_TRUE(status.empty()) << path << " " << std::hex << status.code();
    }
    // Queues an edit of a primitive list or of the parameters.
    void list_edit(Orvo_prop const& prop, Chd_client::CHD_CHANGE_TYPE type,
                   bool exception_list = false) {
        Core_status status;
        tool->change(Orvo_design_cursor(), prop, false, type, status, exception_list, false);
        EXPECT_TRUE(status.empty()) << std::hex << status.code();
    }
};

}  // namespace change_test

#endif
