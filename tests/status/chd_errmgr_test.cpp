// The error manager: what report writes to standard error and hands to the message manager.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/std_capture.h"
#include "chd/core/core.h"
#include "chd/ui/ui.h"

namespace {

// A message manager that keeps what it is given.
class Keeping_message_mgr : public Ui_message_mgr {
  public:
    // Stores a copy of the status, so a test can look at it after report has returned. The three
    // vectors grow together: entries with the same index belong to one call.
    void post_status(Core_status const& status, long window, bool modal) override {
        statuses.push_back(status);
        windows.push_back(window);
        modals.push_back(modal);
    }
    std::vector<Core_status> statuses;
    std::vector<long> windows;
    std::vector<bool> modals;
};

// The codes of a status, top first.
std::vector<uint32_t> codes_of(Core_status const& status) {
    std::vector<uint32_t> codes;
    // Walks from the newest message to the oldest, the reverse of the order in which they were
    // pushed; a null top gives an empty vector.
    for (Core_status_msg const* m = status.top(); m != nullptr; m = m->earlier()) {
        codes.push_back(m->code());
    }
    return codes;
}

// Builds the expected text of a single message through the registry itself, so the tests do not
// depend on the catalogue's wording. It needs the catalogue on the registry stack, which the
// fixture's obj puts there.
std::string text_of(uint32_t code, char const* arg) {
    Core_status one;
    one.push(code, arg);
    return Core_glb_strrgy_stk_ini::top_p->format(one, true).std_string();
}

std::string text_of(uint32_t code, char const* arg1, char const* arg2) {
    Core_status one;
    one.push(code, arg1, arg2);
    return Core_glb_strrgy_stk_ini::top_p->format(one, true).std_string();
}

// Puts a recording message manager in the global for the length of a test and captures standard
// error around report, so that both outputs of one call can be compared.
class Chd_errmgr_test : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = ui__message_mgr_p;
        ui__message_mgr_p = &mgr;
    }
    // Puts the original manager back while mgr still exists, so the global never outlives the
    // object it points to. Tests may set ui__message_mgr_p to something else without restoring it
    // themselves.
    void TearDown() override { ui__message_mgr_p = saved_; }

    // Reports status through the distributor; answers what went to standard error.
    std::string report(Core_status const& status) {
        return capture_of(Std_capture::ERR, [&] { obj.report(status); });
    }

    Chd_obj obj;  // pushes the catalogue and creates the error manager
    Keeping_message_mgr mgr;

  private:
    Ui_message_mgr* saved_ = nullptr;
};

TEST_F(Chd_errmgr_test, OneMessageGoesToTheMessageManagerAlone) {
    Core_status status;
    status.push(CHD_NO_CHANGE_OPEN, Chd_client::NULL_STRING);
    // The only message is also the top one, and report leaves the top to the message manager, so
    // nothing is written here.
    EXPECT_EQ(report(status), "");
    ASSERT_EQ(mgr.statuses.size(), 1u);
    EXPECT_EQ(codes_of(mgr.statuses[0]), codes_of(status));
    EXPECT_EQ(mgr.windows[0], 0);
    EXPECT_TRUE(mgr.modals[0]);
}

TEST_F(Chd_errmgr_test, EarlierMessagesGoToStandardErrorOldestFirst) {
    Core_status status;
    status.push(CHD_PRE_NOTIFY_FAILED, "m1 client");
    status.push(CHD_CHANGE_REJECTED, "m2 prop", "m2 client");
    status.push(CHD_RECOVERY_REQUEST, "");
    // Only the messages below the top are written, one to a line, in the order they were pushed.
    // The top one, CHD_RECOVERY_REQUEST, is missing here, though the manager still receives all
    // three.
    EXPECT_EQ(report(status), text_of(CHD_PRE_NOTIFY_FAILED, "m1 client") + "\n" +
                                  text_of(CHD_CHANGE_REJECTED, "m2 prop", "m2 client") + "\n");
    ASSERT_EQ(mgr.statuses.size(), 1u);
    EXPECT_EQ(
        codes_of(mgr.statuses[0]),
        (std::vector<uint32_t>{CHD_RECOVERY_REQUEST, CHD_CHANGE_REJECTED, CHD_PRE_NOTIFY_FAILED}));
    // Message 1 counted from the top is CHD_CHANGE_REJECTED, and its argument 1 is the second one,
    // so the arguments reach the manager along with the codes.
    EXPECT_EQ(mgr.statuses[0].arg_text(1, 1), "m2 client");
}

TEST_F(Chd_errmgr_test, WithTheBuiltInManagerTheTopMessageFollowsOnStandardError) {
    // The built-in manager writes the top message to standard error itself. The captured text
    // therefore holds both messages, and it shows that the earlier ones are written before the
    // manager is called.
    ui__message_mgr_p = ui_builtin_message_mgr();
    Core_status status;
    status.push(CHD_BEGIN_NOTIFY_FAILED, "tool");
    status.push(CHD_RECOVERY_DONE, Chd_master::NULL_STRING);
    EXPECT_EQ(report(status), text_of(CHD_BEGIN_NOTIFY_FAILED, "tool") + "\n" +
                                  text_of(CHD_RECOVERY_DONE, "") + "\n");
}

TEST_F(Chd_errmgr_test, MessagesWithCodeZeroAreSkipped) {
    Core_status status;
    status.push(CHD_FIXED_PROP, "p", "/I1");
    // Sits between two real messages, so the check shows that it is passed over without leaving an
    // empty line and without ending the chain.
    status.push(0, "");
    status.push(CHD_FAILED, "");
    EXPECT_EQ(report(status), text_of(CHD_FIXED_PROP, "p", "/I1") + "\n");
    EXPECT_EQ(mgr.statuses.size(), 1u);
}

TEST_F(Chd_errmgr_test, NoChainMarkOnTheTopKeepsEarlierMessagesOffStandardError) {
    Core_status status;
    status.push(CHD_PROP_NOT_FOUND, "p");
    status.push(CHD_FAILED, "");
    // The mark goes on the message that is on top at the time of the call, here CHD_FAILED. It
    // holds back CHD_PROP_NOT_FOUND, which would otherwise be printed.
    status.set_no_chain(true);
    EXPECT_EQ(report(status), "");
    EXPECT_EQ(mgr.statuses.size(), 1u);
}

TEST_F(Chd_errmgr_test, NoChainMarkBelowTheTopEndsTheChainAfterItsOwnMessage) {
    Core_status status;
    status.push(CHD_PROP_NOT_FOUND, "m1");
    status.push(CHD_SAVE_REJECTED, "m2");
    // Called while m2 is on top, so m2 carries the mark and the two later pushes do not. Going
    // down from the top, the chain takes in m3 and m2 and stops before m1.
    status.set_no_chain(true);
    status.push(CHD_PRE_NOTIFY_FAILED, "m3");
    status.push(CHD_RECOVERY_REQUEST, "");
    EXPECT_EQ(report(status), text_of(CHD_SAVE_REJECTED, "m2") + "\n" +
                                  text_of(CHD_PRE_NOTIFY_FAILED, "m3") + "\n");
    ASSERT_EQ(mgr.statuses.size(), 1u);
    // The mark limits only what is printed: the manager still gets all four messages, m1 included.
    EXPECT_EQ(mgr.statuses[0].count(), 4);
}

// A stream buffer that notes each flush in a shared log.
class Flush_noting_buf : public std::stringbuf {
  public:
    explicit Flush_noting_buf(std::vector<std::string>* log) : log_(log) {}

  protected:
    // Runs when the stream over this buffer is flushed. It logs the whole content so far, not just
    // what is new since the last flush, and returns 0 so that the stream stays in a good state.
    int sync() override {
        log_->push_back("flush " + str());
        return 0;
    }

  private:
    std::vector<std::string>* log_;
};

// A message manager that notes each status in the same log.
class Noting_message_mgr : public Ui_message_mgr {
  public:
    explicit Noting_message_mgr(std::vector<std::string>* log) : log_(log) {}
    void post_status(Core_status const& status, long, bool) override {
        log_->push_back("status " + std::to_string(status.count()));
    }

  private:
    std::vector<std::string>* log_;
};

TEST_F(Chd_errmgr_test, ReportFlushesTheTranscriptAfterHandingOverTheStatus) {
    // Declared first, so it is destroyed last and outlives the buffer, the stream and the manager
    // that write to it.
    std::vector<std::string> log;
    Flush_noting_buf buf(&log);
    Scrib_transcript_ostream transcript(&buf);
    transcript << "pending";
    Noting_message_mgr noting(&log);
    // The fixture restores only the message manager, so the transcript pointer is saved here and
    // must be put back before the local stream is destroyed.
    Scrib_transcript_ostream* saved = ui__transcript_ostr_p;
    ui__transcript_ostr_p = &transcript;
    ui__message_mgr_p = &noting;
    Core_status status;
    status.push(CHD_FAILED, "");
    report(status);
    ui__transcript_ostr_p = saved;
    EXPECT_EQ(log, (std::vector<std::string>{"status 1", "flush pending"}));
}

TEST_F(Chd_errmgr_test, EmptyStatusAndMissingUserInterfaceObjectsAreHarmless) {
    EXPECT_EQ(report(Core_status()), "");
    // An empty status is still handed over: report does not filter it out, so a message manager
    // must cope with a status that has no messages.
    EXPECT_EQ(mgr.statuses.size(), 1u);

    Scrib_transcript_ostream* transcript = ui__transcript_ostr_p;
    ui__message_mgr_p = nullptr;
    ui__transcript_ostr_p = nullptr;
    Core_status status;
    status.push(CHD_PROP_NOT_FOUND, "p");
    status.push(CHD_FAILED, "");
    std::string err = report(status);
    ui__transcript_ostr_p = transcript;
    // Without a manager the earlier message is still printed, but the top one, CHD_FAILED, does
    // not appear on standard error: report does not step in for the manager.
    EXPECT_EQ(err, text_of(CHD_PROP_NOT_FOUND, "p") + "\n");
}

TEST_F(Chd_errmgr_test, ArgumentsArePrintedAsTheyStand) {
    Core_status status;
    // The argument contains printf directives, so it would come out changed if the finished text
    // were used as a format string. It sits below the top because only earlier messages are
    // written to standard error.
    status.push(CHD_PROP_NOT_FOUND, "%s%n%1");
    status.push(CHD_FAILED, "");
    std::string err = report(status);
    EXPECT_NE(err.find("%s%n%1"), std::string::npos) << err;
}

TEST_F(Chd_errmgr_test, StringFormatsAndStaysReadableAfterTheCall) {
    Core_status status;
    status.push(CHD_PROP_NOT_FOUND, "first");
    status.push(CHD_SAVE_REJECTED, "second");
    // With true only the top message is formatted, so "first" is left out; with false the whole
    // status is. Both must match what the registry itself gives for the same flag.
    Core_rstr top = obj.errmgr().string(status, true);
    EXPECT_EQ(top.to_string(), text_of(CHD_SAVE_REJECTED, "second"));
    EXPECT_EQ(top.to_string(), Core_glb_strrgy_stk_ini::top_p->format(status, true).std_string());
    Core_rstr all = obj.errmgr().string(status, false);
    EXPECT_EQ(all.to_string(), Core_glb_strrgy_stk_ini::top_p->format(status, false).std_string());
}

TEST_F(Chd_errmgr_test, PushAndPopWorkTheRegistryStack) {
    Core_strrgy_stk* registry = Core_glb_strrgy_stk_ini::top_p;
    // Compared relatively, because the fixture's obj has already pushed a catalogue and the stack
    // is not empty at this point.
    long depth = registry->depth();
    Core_status status;
    obj.errmgr().push("cd", status);
    EXPECT_FALSE(status.holds_error());
    EXPECT_EQ(registry->depth(), depth + 1);
    Core_strrgy* popped = obj.errmgr().pop();
    ASSERT_NE(popped, nullptr);
    EXPECT_STREQ(popped->name(), "cd");
    EXPECT_EQ(registry->depth(), depth);

    obj.errmgr().push("no such catalogue", status);
    EXPECT_TRUE(status.holds_error());
    // A catalogue that cannot be found sets an error and leaves the stack as it was, so a failed
    // push must not be followed by a matching pop.
    EXPECT_EQ(registry->depth(), depth);
}

TEST_F(Chd_errmgr_test, CatalogueGivesEveryLibraryCodeAText) {
    Core_strrgy const* cd = Core_glb_strrgy_stk_ini::top_p->top();
    ASSERT_NE(cd, nullptr);
    // The list is kept by hand: a new code is checked only once it has been added here.
    for (uint32_t code : {
             CHD_PROP_NOT_FOUND,
             CHD_PRE_NOTIFY_FAILED,
             CHD_POST_NOTIFY_FAILED,
             CHD_CHANGE_ALREADY_OPEN,
             CHD_NO_CHANGE_OPEN,
             CHD_PRE_NOTIFY_RELOAD_FAILED,
             CHD_POST_NOTIFY_RELOAD_FAILED,
             CHD_RELOAD_ALREADY_OPEN,
             CHD_NO_RELOAD_OPEN,
             CHD_OBJECT_CHANGES_PENDING,
             CHD_RELOAD_WITH_PENDING,
             CHD_SAVE_WRITE_FAILED,
             CHD_SAVE_COMPLETE_FAILED,
             CHD_PRE_NOTIFY_SAVE_FAILED,
             CHD_POST_NOTIFY_SAVE_FAILED,
             CHD_ADD_BA_FAILED,
             CHD_REMOVE_BA_FAILED,
             CHD_PRE_NOTIFY_CONNECT_FAILED,
             CHD_POST_NOTIFY_CONNECT_FAILED,
             CHD_PRE_NOTIFY_DISCONNECT_FAILED,
             CHD_POST_NOTIFY_DISCONNECT_FAILED,
             CHD_BEGIN_NOTIFY_FAILED,
             CHD_END_NOTIFY_FAILED,
             CHD_VERIFY_PRIM_FAILED,
             CHD_VERIFY_IMPLIED_PART_FAILED,
             CHD_RECOVERY_FAILED,
             CHD_FAILED,
             CHD_REVALIDATE_FAILED,
             CHD_SLD_PROP,
             CHD_SALVAGE_FAILED,
             CHD_SAVE_LOCK_FAILED,
             CHD_FIXED_PROP,
             CHD_CHANGE_REJECTED,
             CHD_EMPTY_CHANGE_QUEUE,
             CHD_NOTHING_QUEUED,
             CHD_NO_DC_QUEUED,
             CHD_SAVE_REJECTED,
             CHD_CONNECT_REJECTED,
             CHD_DISCONNECT_REJECTED,
             CHD_RECOVERY_DONE,
             CHD_EMPTY_RELOAD_QUEUE,
             CHD_VPT_LOCKED,
             CHD_LOCK_FAILED,
             CHD_VPT_FILE_DAMAGED,
             CHD_RECOVERY_REQUEST,
             CHD_VPT_SALVAGED,
             CHD_NOTHING_TO_RELOAD,
         }) {
        // The upper 16 bits are the same for all the codes listed; 0x792F0005, for example, shifts
        // down to 0x792F and would pass.
        EXPECT_EQ(code >> 16, 0x792Fu) << std::hex << code;
        EXPECT_NE(cd->lookup(code), nullptr) << std::hex << code;
    }
}

}  // namespace
