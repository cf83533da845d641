// Model updates end to end: from end_reload through the master to every distributor's clients.
#include "reload_fixture.h"

namespace reload_test {
namespace {

using Lines = std::vector<std::string>;

class Update_test : public Reload_test {};

// A link that logs the reload calls the master makes on it, and can refuse the cursor lists.
class Logging_link : public Chd_ipc {
public:
    // The name given to the base link doubles as the tag that opens this link's log lines, so
    // several links can share one log and still be told apart.
    Logging_link(Chd_obj* obj, char const* name, bool skip, Chd_test_log* log, bool refuse_dcs)
        : Chd_ipc(obj, name, skip, true), tag_(name), log_(log), refuse_dcs_(refuse_dcs) {}
    void ship_models_to_slave_cd(Chd_reload_list const* models, Chd_reload_list const* parts,
                                 Core_status& status) override {
        log_->add(tag_ + " ship_models");
        Chd_ipc::ship_models_to_slave_cd(models, parts, status);
    }
    void ship_dc_to_slave_cd(Chd_partial_dc_list const* dcs, Core_status& status) override {
        // Logged before the refusal is decided, so a refused list leaves its line too. The number
        // is the count of cursors in this one list.
        log_->add(tag_ + " ship_dc " + std::to_string(dcs->count()));
        // A refusal pushes an error and returns without calling the base, so the list goes no
        // further through this link. The tag becomes the argument of the error.
        if (refuse_dcs_) {
            status.push(0x12340007, tag_);
            return;
        }
        Chd_ipc::ship_dc_to_slave_cd(dcs, status);
    }
    // The base still does the work and its queue is handed back unchanged; the override adds
    // nothing but the log line.
    Chd_reload_list* inform_slave_of_verify_reload(Core_status& status) override {
        log_->add(tag_ + " verify");
        return Chd_ipc::inform_slave_of_verify_reload(status);
    }
    void inform_slave_to_flush_reload_queue(Core_status& status) override {
        log_->add(tag_ + " flush");
        Chd_ipc::inform_slave_to_flush_reload_queue(status);
    }

private:
    std::string tag_;
    Chd_test_log* log_;
    bool refuse_dcs_;
};

// The complete log of client A when HALF alone changes. Three brackets, numbered 1 to 3, enclose
// verification, pre-notification and post-notification. Verification is asked once per model, the
// notifications once per instance, hence one verify line but two lines, /H1 and /H2, in each later
// bracket. Several tests compare against it to show that their variation leaves A's calls as they
// are.
Lines const FULL_UPDATE_OF_HALF{
    "A begin_notify 1 12",      "A verify_reload HALF",    "A end_notify 1 12",
    "A begin_notify 2 12",      "A pre_notify_reload /H1", "A pre_notify_reload /H2",
    "A end_notify 2 12",        "A begin_notify 3 12",     "A post_notify_reload /H1",
    "A post_notify_reload /H2", "A end_notify 3 12",
};

TEST_F(Update_test, ChangedModelUpdatesItsHierarchicalInstances) {
    client("A", 1, 1);
    touch_model("HALF");
    Core_status status;
    reload_models({"HALF"}, status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    EXPECT_EQ(log.lines(), FULL_UPDATE_OF_HALF);
    // Loaded: the stored version is the one in memory again.
    Core_status test;
    Pelk_do__Ref half(model("HALF"));
    EXPECT_FALSE(chd_version_changed_for_test(half, test));
    // The fixture's design starts with HALF changed and nothing installed by the test; the queues
    // checked below must be null, not merely empty, once the update has ended.
    EXPECT_EQ(vpt->install_marker, 1);
    EXPECT_FALSE(obj->changes_prepared());
    EXPECT_FALSE(obj->conn_change_flag());
    EXPECT_EQ(obj->reload_queue(), nullptr);
    EXPECT_EQ(obj->partial_reload_queue(), nullptr);
    EXPECT_EQ(obj->partial_dc_queue(), nullptr);
    EXPECT_EQ(vpt->changed_object_count(), 0);
}

// Naming a model twice must not notify its instances twice. The queue gets two entries for HALF,
// but /H1 and /H2 go under the first and the second stays empty, so the clients see the same calls
// as for a single request.
TEST_F(Update_test, ModelNamedTwiceIsQueuedTwiceAndItsObjectsFiledUnderTheFirst) {
    client("A", 1, 1);
    touch_model("HALF");
    Orvo_valid_model__Ref half = model("HALF");
    std::vector<std::string> seen;
    // The filing is captured from inside verify_reload because the reload queue is gone by the
    // time end_reload returns.
    clients.back()->on("verify_reload", [this, &seen] { seen = filed(); });
    Core_status status;
    reload_models({"HALF", "HALF"}, status);
    EXPECT_FALSE(status.holds_error());
    EXPECT_EQ(seen, (Lines{"HALF: /H1 /H2", "HALF:"}));
    EXPECT_EQ(log.lines(), FULL_UPDATE_OF_HALF);
}

// Neither model was touched, so their versions match and the request ends with its one code before
// a client is called, even for the opening bracket.
TEST_F(Update_test, UnchangedModelsLeaveNothingToReload) {
    client("A", 1, 1);
    Core_status status;
    reload_models({"HALF", "NAND2_V"}, status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_NOTHING_TO_RELOAD}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(obj->reload_queue(), nullptr);
}

// Client A is not registered for the verify-prim questions here, so nobody can claim a use of
// BUF_P. A changed version alone is therefore not enough to start a phase.
TEST_F(Update_test, ChangedModelThatNoObjectUsesReachesNoPhase) {
    client("A", 1, 1);
    touch_model("BUF_P");  // a primitive model: asked about only through verify-prim clients
    Core_status status;
    reload_models({"BUF_P"}, status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_NOTHING_TO_RELOAD}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Update_test, RejectionOfEveryModelWithTimingStopsAfterVerification) {
    // A clock under the test's control makes the elapsed times print as 0, so the output can be
    // compared as exact text.
    Manual_clock clock;
    client("A", 1, 1).answer_in("verify_reload", false);
    touch_model("HALF");
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { reload_models({"HALF"}, status); });
    // A client that answers false without pushing an error has rejected the model, which leaves
    // the status without an error even though nothing was installed.
    EXPECT_FALSE(status.holds_error());
    // One model is queued here, so the 0 after MODELS QUEUED is not a count of models. The tool is
    // still asked about HALF after A has rejected it, and the total and closing lines are printed
    // although the later phases did not run.
    EXPECT_EQ(out,
              "# Note: Start Timing RELOAD OPERATION (in seconds): \n"
              "#    MODELS QUEUED:   0\n"
              "#    VERIFY PHASE : (in seconds) \n"
              "   *** MODEL UPDATE on /design/models/HALF Rejected by client A\n"
              "   *** Will proceed to next model ****\n"
              "#      Client A  :  0\n"
              "#      Client tool  :  0\n"
              "#      Subtotal Cpu Time :   0\n"
              "#  TOTAL Cpu Time :   0\n"
              "#  Note: Finished RELOAD OPERATION \n");
    // The log stops with the closing bracket of verification: with its single model rejected, the
    // update opens no pre-notification bracket.
    EXPECT_EQ(log.lines(),
              (Lines{"A begin_notify 1 12", "A verify_reload HALF", "A end_notify 1 12"}));
    Core_status test;
    // The stored version still differs from the one in memory, so the rejected change remains to
    // be picked up by a later reload.
    EXPECT_TRUE(chd_version_changed_for_test(Pelk_do__Ref(model("HALF")), test));
}

TEST_F(Update_test, TimedUpdatePrintsEveryPhase) {
    Manual_clock clock;
    client("A", 1, 1);
    touch_model("HALF");
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { reload_models({"HALF"}, status); });
    EXPECT_FALSE(status.holds_error());
    // The tool has a line under verification but none under the two notification phases, and the
    // change phase lists no client at all. Together with the rejected update above, this fixes the
    // text of both ways a timed update can end without an error.
    EXPECT_EQ(out,
              "# Note: Start Timing RELOAD OPERATION (in seconds): \n"
              "#    MODELS QUEUED:   0\n"
              "#    VERIFY PHASE : (in seconds) \n"
              "#      Client A  :  0\n"
              "#      Client tool  :  0\n"
              "#      Subtotal Cpu Time :   0\n"
              "#    PRENOTIFY PHASE : (in seconds) \n"
              "#      Client A  :  0\n"
              "#      Subtotal Cpu Time :   0\n"
              "#    CHANGE PHASE : (in seconds) \n"
              "#      Subtotal Cpu Time :   0\n"
              "#    POSTNOTIFY PHASE : (in seconds) \n"
              "#      Client A  :  0\n"
              "#      Subtotal Cpu Time :   0\n"
              "#  TOTAL Cpu Time :   0\n"
              "#  Note: Finished RELOAD OPERATION \n");
}

TEST_F(Update_test, ChangedPartFilesTheEnclosingInstanceOrTheRoot) {
    client("A", 1, 1);
    touch_part("NAND2");
    Core_status status;
    reload_all(status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    // /H1/P1 and /L1 file the root under TOP, /H2/P1 files /H2 under HALF. /H2 lies below the
    // root that the update rebuilds: it is found again by its path after the rebuild, and
    // post-notified as it was pre-notified.
    EXPECT_EQ(log.lines(),
              (Lines{"A begin_notify 1 12", "A verify_reload TOP", "A verify_reload HALF",
                     "A end_notify 1 12", "A begin_notify 2 12", "A pre_notify_reload /",
                     "A pre_notify_reload /", "A pre_notify_reload /H2", "A end_notify 2 12",
                     "A begin_notify 3 12", "A post_notify_reload /", "A post_notify_reload /",
                     "A post_notify_reload /H2", "A end_notify 3 12"}));
}

// A whole design stored anew (every model and part) and reloaded with option 1: the root and
// everything below it are filed, and the rebuild of the root invalidates every cursor below it.
// The clients are post-notified of the same objects, in the same order, as they were
// pre-notified of, each cursor leading to the object as it stands after the install.
TEST_F(Update_test, AReloadOfTheWholeDesignPostNotifiesWhatItPreNotified) {
    // Whether every cursor post-notified leads to a live object.
    struct Probe : Chd_client {
        // Registered beside the recording client but silent in the log, so it does not disturb the
        // lines that are compared below.
        Probe() : Chd_client(1, 1, "probe") {}
        void post_notify_reload(Orvo_design_cursor const& dc, Core_status&) override {
            // The flag is sticky: one dead cursor turns it false for good, whatever later cursors
            // are. The validity has to be tested here, during the callback, since the cursor is
            // only lent to it.
            valid = valid && dc.is_valid();
            ++seen;
        }
        bool valid = true;
        long seen = 0;
    };
    client("A", 1, 1);
    Probe probe;
    for (char const* m : {"INV_P", "BUF_P", "NAND2_V", "NAND2_W", "HALF", "TOP"})
        touch_model(m);
    for (char const* p : {"NAND2", "HALF_P"})
        touch_part(p);
    Core_status status;
    reload_all(status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    // Cuts a log line after its last space to leave the path, so "A pre_notify_reload /H1" gives
    // "/H1". Without the callback's name the two passes can be compared directly.
    auto paths = [this](char const* verb) {
        Lines out;
        for (auto const& l : lines_of((std::string("A ") + verb).c_str()))
            out.push_back(l.substr(l.rfind(' ') + 1));
        return out;
    };
    Lines const pre = paths("pre_notify_reload");
    // The three paths must be present, but the full list is not spelled out; what matters is the
    // comparison with the post-notified paths, which covers order and repeats too.
    for (char const* p : {"/", "/H1", "/H2"})
        EXPECT_NE(std::find(pre.begin(), pre.end(), p), pre.end()) << p;
    EXPECT_EQ(paths("post_notify_reload"), pre);
    // Guards the next check: valid starts out true and would stay so if the probe were never
    // called. The count has to equal the number of pre-notifications A logged.
    EXPECT_EQ(probe.seen, static_cast<long>(pre.size()));
    EXPECT_TRUE(probe.valid);
}

TEST_F(Update_test, PreNotificationFailureRecoversEveryClient) {
    Recording_client& a = client("A", 1, 1);
    // The failure comes at the first instance, so A is not asked about /H2 and its second bracket
    // is not closed; the recovery call takes the place of end_notify.
    a.fail_in("pre_notify_reload", 0x12340001);
    client("B", 2, 1);
    touch_model("HALF");
    Core_status status;
    reload_models({"HALF"}, status);
    // The client's own code comes first, followed by the code that names the phase and the one
    // that reports the recovery.
    EXPECT_EQ(codes(status),
              (std::vector<uint32_t>{0x12340001, CHD_PRE_NOTIFY_RELOAD_FAILED, CHD_RECOVERY_DONE}));
    // Entry 1 is CHD_PRE_NOTIFY_RELOAD_FAILED, counting from 0; its first argument names the
    // client that failed, not one that was merely asked to recover.
    EXPECT_EQ(status.arg_text(1, 0), "A");
    EXPECT_EQ(lines_of("A "), (Lines{"A begin_notify 1 12", "A verify_reload HALF",
                                     "A end_notify 1 12", "A begin_notify 2 12",
                                     "A pre_notify_reload /H1", "A recover_from_notify_error"}));
    // B did not fail, yet it must be asked to recover as well. Only its last line is checked, so
    // the test does not depend on how far B got beforehand.
    EXPECT_EQ(lines_of("B ").back(), "B recover_from_notify_error");
    EXPECT_EQ(obj->reload_queue(), nullptr);
    EXPECT_FALSE(obj->changes_prepared());
}

// How a failing step of a later phase ends the update.
struct Failure_case {
    char const* name;
    char const* callback;  // the client's failing callback, or null for a fault point
    // The fault point to arm, or null when a callback fails instead. Each case below sets exactly
    // one of the two.
    char const* fault;
    bool reject;  // the failing callback also answers false
    // The whole standard output of the update, compared exactly; an empty string means that the
    // failure prints nothing.
    char const* printed;
    // The codes in the order they were pushed: the original failure first, then any that the
    // update adds around it.
    std::vector<uint32_t> codes;
    char const* last_line;  // the client's last log line (null: the client was never called)
};

// Printed by name: gtest would otherwise dump the bytes, padding included.
inline void PrintTo(Failure_case const& c, std::ostream* os) {
    *os << c.name;
}

class Failure_test : public Reload_test, public ::testing::WithParamInterface<Failure_case> {};

TEST_P(Failure_test, CodesLineAndLastCallback) {
    Failure_case const& c = GetParam();
    Recording_client& a = client("A", 1, 1);
    if (c.callback != nullptr)
        a.fail_in(c.callback, 0x12340002);
    // Needs a callback, so a case that sets reject must not be one that uses a fault point.
    if (c.reject)
        a.answer_in(c.callback, false);
    touch_model("HALF");
    // Armed after touch_model, so the preparation of the design cannot use up the fault; the 1
    // selects the first call made to that point.
    if (c.fault != nullptr)
        Core_fault::arm(c.fault, 1, 0x12340002, false);
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { reload_models({"HALF"}, status); });
    EXPECT_EQ(codes(status), c.codes);
    EXPECT_EQ(out, c.printed);
    // A null last line is a claim of its own: the failure came before any client was called.
    if (c.last_line == nullptr) {
        EXPECT_TRUE(log.lines().empty());
    } else {
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back(), c.last_line);
    }
    EXPECT_EQ(obj->reload_queue(), nullptr);
}

// The verify_reload pair shows that the answer matters beside the error. False with an error stops
// at once, with no end_notify; true with the same error still closes the bracket and prints the
// End Verify line. The two edit faults strike after pre-notification, so the log ends with bracket
// 2 closed and neither post-notification nor a recovery call follows. A post_notify_reload failure
// at /H1 leaves /H2 unnotified.
INSTANTIATE_TEST_SUITE_P(
    Reload, Failure_test,
    ::testing::Values(Failure_case{"BeginVerify",
                                   "begin_notify",
                                   nullptr,
                                   false,
                                   "Begin Verify Failed \n",
                                   {0x12340002},
                                   "A begin_notify 1 12"},
                      Failure_case{"VerifyReloadRejectsWithError",
                                   "verify_reload",
                                   nullptr,
                                   true,
                                   "",
                                   {0x12340002},
                                   "A verify_reload HALF"},
                      Failure_case{"VerifyReloadAcceptsWithError",
                                   "verify_reload",
                                   nullptr,
                                   false,
                                   "End Verify Failed \n",
                                   {0x12340002},
                                   "A end_notify 1 12"},
                      Failure_case{"PrepareForEdits",
                                   nullptr,
                                   "orvo.prepare_for_edits",
                                   false,
                                   "CHD failed to REVALIDATE viewpoint \n",
                                   {0x12340002, CHD_REVALIDATE_FAILED, CHD_FAILED},
                                   "A end_notify 2 12"},
                      Failure_case{"ApplyEdits",
                                   nullptr,
                                   "orvo.apply_edits",
                                   false,
                                   "CHD failed to REVALIDATE viewpoint \n",
                                   {0x12340002, CHD_REVALIDATE_FAILED, CHD_FAILED},
                                   "A end_notify 2 12"},
                      Failure_case{"PostNotify",
                                   "post_notify_reload",
                                   nullptr,
                                   false,
                                   "",
                                   {0x12340002, CHD_POST_NOTIFY_RELOAD_FAILED, CHD_FAILED},
                                   "A post_notify_reload /H1"},
                      Failure_case{"VersionUnreadable",
                                   nullptr,
                                   "pelk.current_sequence_number",
                                   false,
                                   "",
                                   {0x12340002},
                                   nullptr}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Update_test, OtherDistributorGetsCopiesAndItsClientsSeeTheCursors) {
    add_second();
    client("A", 1, 1);
    client("B", 1, 1, obj2.get());
    touch_model("HALF");
    Core_status status;
    reload_models({"HALF"}, status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    // A second distributor must not change what the first one's client sees: its lines equal those
    // of an update with a single distributor.
    EXPECT_EQ(lines_of("A "), FULL_UPDATE_OF_HALF);
    // B verifies before its cursor lists arrive: only the brackets.
    EXPECT_EQ(lines_of("B "),
              (Lines{"B begin_notify 1 12", "B end_notify 1 12", "B begin_notify 2 12",
                     "B pre_notify_reload /H1", "B pre_notify_reload /H2", "B end_notify 2 12",
                     "B begin_notify 3 12", "B post_notify_reload /H1", "B post_notify_reload /H2",
                     "B end_notify 3 12"}));
    // The copies shipped to the second distributor are released with the update, just like the
    // queues of the first.
    EXPECT_EQ(obj2->reload_queue(), nullptr);
    EXPECT_EQ(obj2->dc_update_queue(), nullptr);
}

TEST_F(Update_test, DistributorLinkWithoutTheSkipFlagIsNotGivenItsOwnQueues) {
    // The distributor's present link is removed first, so that the new one, with the skip flag
    // off, takes its place instead of standing beside it.
    delete obj->ipc();
    new Chd_ipc(obj.get(), "a", false, true);
    client("A", 1, 1);
    touch_model("HALF");
    Core_status status;
    reload_models({"HALF"}, status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    // Were the distributor handed its own queues as if it were another one, A's calls could differ
    // from the ordinary update; the log must match it line for line.
    EXPECT_EQ(log.lines(), FULL_UPDATE_OF_HALF);
}

TEST_F(Update_test, RefusedCursorListStopsShippingToThatSlaveOnlyAndNoPhaseRuns) {
    add_second();
    delete obj2->ipc();
    // Link b refuses cursor lists and link c accepts them; both have the skip flag off, so both
    // are shipped the models.
    new Logging_link(obj2.get(), "b", false, &log, true);
    Chd_obj third(design2.viewpoint);
    new Logging_link(&third, "c", false, &log, false);
    Chd_obj__p = obj.get();
    client("A", 1, 1);
    touch_model("HALF");
    touch_model("NAND2_V");
    Core_status status;
    reload_models({"HALF", "NAND2_V"}, status);
    // The refusal is reported with its own code alone; no phase code is added, since the update
    // ends before pre-notification opens.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{0x12340007}));
    // Each slave is given lists until the status holds an error: c still gets its first one.
    EXPECT_EQ(log.lines(),
              (Lines{"b ship_models", "c ship_models", "A begin_notify 1 12", "A verify_reload HALF",
                     "A verify_reload NAND2_V", "A end_notify 1 12", "b verify", "c verify",
                     "b ship_dc 2", "c ship_dc 2", "b flush", "c flush"}));
    EXPECT_EQ(third.reload_queue(), nullptr);
}

TEST_F(Update_test, LinkThatSkipsTheCopiesIsStillAskedToVerifyAndFlush) {
    add_second();
    delete obj2->ipc();
    // Here the skip flag is on and nothing is refused, so a missing ship line in the log comes
    // from the flag.
    new Logging_link(obj2.get(), "b", true, &log, false);
    Chd_obj__p = obj.get();
    touch_model("HALF");
    Core_status status;
    reload_models({"HALF"}, status);
    // Without copies that distributor has nothing to verify: the update stops there.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_EMPTY_RELOAD_QUEUE, CHD_FAILED}));
    // No recording client is registered, so the log holds the link's calls alone. The flush comes
    // even after a failed verification.
    EXPECT_EQ(log.lines(), (Lines{"b verify", "b flush"}));
}

TEST_F(Update_test, PendingObjectChangesOnAnotherDistributorStopTheUpdate) {
    add_second();
    client("A", 1, 1);
    touch_model("HALF");
    // The lookup has a status of its own, so nothing it reports can mix with the codes checked
    // below.
    Core_status at_b;
    Orvo_design_cursor b1 = design2.viewpoint->hier_ref("/B1", at_b, Orvo_design_cursor::NULL_DC,
                                                        Orvo_design_viewpoint::REF_INSTANCE);
    // The change is put on the second distributor's viewpoint while the reload is asked of the
    // first: the check for pending changes has to look beyond the distributor that runs the
    // update.
    design2.viewpoint->object_change_list().add(b1);
    Core_status status;
    reload_models({"HALF"}, status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_OBJECT_CHANGES_PENDING}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(obj->reload_queue(), nullptr);
}

TEST_F(Update_test, ModelOwnerNeedingAnUpdateIsReloadedWithIt) {
    Recording_client& o = client("O", 0, 0);
    Orvo_model__Ref half = Pelk_ref_cast<Orvo_model>(model("HALF"));
    // The owner is registered for HALF and answers that an update is needed; that answer, not the
    // request, is what brings HALF into the update.
    o.register_model_owner(half);
    o.set_owner_refs(half, Orvo_model__Ref());
    o.answer_in("model_owner_update_needed", true);
    client("A", 1, 1);
    touch_model("HALF");
    Core_status status;
    the_tool().begin_reload(status);
    // An option that names nothing: only the owner's model is queued.
    the_tool().reload_model(status, static_cast<T::CHD_RELOAD_OPTION>(7),
                            Orvo_design_cursor::NULL_DC, Orvo_valid_model__Ref());
    the_tool().end_reload(status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    EXPECT_EQ(lines_of("A "), FULL_UPDATE_OF_HALF);
    // The prefix matches both the question and the update itself. The owner is asked three times
    // but updated once, and the update comes after the last question.
    Lines const owner = lines_of("O model_owner_update");
    EXPECT_EQ(owner, (Lines{"O model_owner_update_needed", "O model_owner_update_needed",
                            "O model_owner_update_needed", "O model_owner_update"}));
}

}  // namespace
}  // namespace reload_test

namespace reload_test {
namespace {

class Update_pin_test : public Reload_test {};

// Requested models that did not change are kept in the unchanged-model queue while the update
// runs; the changed one goes to the update.
TEST_F(Update_pin_test, UnchangedRequestedModelsFillTheUnchangedModelQueue) {
    std::vector<std::string> unchanged;
    // The queue is read during verification because that is a point where the update is still
    // running and the queue is filled. It may be null, in which case the loop collects nothing.
    client("A", 1, 1).on("verify_reload", [&] {
        Ref_blist const* q = obj->unchanged_model_queue();
        for (long i = 0; q != nullptr && i < q->count(); ++i)
            unchanged.push_back((*q)[i]->name().to_string());
    });
    touch_model("HALF");
    Core_status status;
    reload_models({"NAND2_V", "HALF", "NAND2_W"}, status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    // The unchanged models keep the order of the request, with HALF, which stood between them,
    // left out.
    EXPECT_EQ(unchanged, (std::vector<std::string>{"NAND2_V", "NAND2_W"}));
    EXPECT_EQ(lines_of("A verify_reload"), (Lines{"A verify_reload HALF"}));
}

// An object whose stored version cannot be read is passed over by the option-1 scan, which
// goes on to the objects after it.
TEST_F(Update_pin_test, OptionOneScanSkipsAnUnreadableObjectAndGoesOn) {
    client("A", 1, 1);
    touch_model("HALF");
    // The scan's first read is that of the top model.
    Core_fault::arm("pelk.current_sequence_number", 1, 0x12340002, false);
    Core_status status;
    reload_all(status);
    // Stricter than holds_error: the unreadable version must leave no entry of any kind in the
    // status.
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    // At least a second read shows that the scan went past the one that failed. HALF could not
    // have been found otherwise.
    EXPECT_GE(Core_fault::calls("pelk.current_sequence_number"), 2);
    EXPECT_EQ(lines_of("A verify_reload"), (Lines{"A verify_reload HALF"}));
    EXPECT_EQ(lines_of("A post_notify_reload"),
              (Lines{"A post_notify_reload /H1", "A post_notify_reload /H2"}));
}

// A requested leaf-instance cursor brings its interface's changed models to the update; the
// primitive questions are for primitive positions only and never see it.
TEST_F(Update_pin_test, RequestedLeafCursorReachesVerificationButNotThePrimitiveQuestions) {
    Recording_client& a = client("A", 1, 1);
    // Makes A a client that is asked the primitive questions; without it the check for their
    // absence would pass trivially.
    a.register_verify_prim();
    touch_model("NAND2_V");
    Core_status status;
    the_tool().begin_reload(status);
    the_tool().reload_model(status, T::CHD_RELOAD_INSTANCE, at("/L1"), Orvo_valid_model__Ref());
    the_tool().end_reload(status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    EXPECT_EQ(lines_of("A verify_reload"), (Lines{"A verify_reload NAND2_V"}));
    // Questions about other positions are allowed; a line fails the test when it is both a
    // primitive question and about /L1.
    for (std::string const& line : log.lines()) {
        bool const question = line.find("verify_prim_model_update") != std::string::npos ||
                              line.find("verify_implied_part_update") != std::string::npos ||
                              line.find("model_used_by_primitive") != std::string::npos;
        EXPECT_FALSE(question && line.find("/L1") != std::string::npos) << line;
    }
    // The request names /L1 alone, but the update is of the model NAND2_V, so its other two
    // positions are notified as well.
    EXPECT_EQ(lines_of("A pre_notify_reload"),
              (Lines{"A pre_notify_reload /H1/P1", "A pre_notify_reload /H2/P1",
                     "A pre_notify_reload /L1"}));
}

// A client that rejects one model by name.
class Rejecting_client : public Recording_client {
  public:
    Rejecting_client(std::string tag, Chd_test_log* log, std::string rejected)
        : Recording_client(std::move(tag), log, 1, 1), rejected_(std::move(rejected)) {}
    // The base is called for its log line and its answer is dropped; the comparison by name alone
    // decides, so other models are accepted.
    bool verify_reload(Orvo_valid_model__Ref const& model, Core_status& status) override {
        Recording_client::verify_reload(model, status);
        return name_of(model) != rejected_;
    }

  private:
    std::string rejected_;
};

// A model rejected by a client of the first distributor loses its design objects everywhere:
// no client of either distributor is notified of them; the other model's objects go on.
TEST_F(Update_pin_test, ARejectedModelsCursorsAreLeftOutEverywhere) {
    add_second();
    // Built directly because client() makes plain recording clients. It belongs to the first
    // distributor, B to the second, so the rejection has to cross from one to the other.
    Rejecting_client a("A", &log, "HALF");
    client("B", 1, 1, obj2.get());
    touch_model("HALF");
    touch_model("NAND2_V");
    Core_status status;
    std::string out =
        capture_of(Std_capture::OUT, [&] { reload_models({"HALF", "NAND2_V"}, status); });
    EXPECT_FALSE(status.holds_error()) << status.code();
    EXPECT_NE(out.find("MODEL UPDATE on /design/models/HALF Rejected by client A"),
              std::string::npos)
        << out;
    // Rejecting HALF does not end the pass: A is still asked about NAND2_V.
    EXPECT_EQ(lines_of("A verify_reload"), (Lines{"A verify_reload HALF", "A verify_reload NAND2_V"}));
    for (char const* who : {"A", "B"}) {
        SCOPED_TRACE(who);
        std::string const p = std::string(who) + " ";
        // Updated alone, NAND2_V is notified at /H1/P1, /H2/P1 and /L1. Here /L1 alone remains:
        // the other two lie below /H1 and /H2, the instances of the rejected HALF.
        EXPECT_EQ(lines_of((p + "pre_notify_reload").c_str()), (Lines{p + "pre_notify_reload /L1"}));
        EXPECT_EQ(lines_of((p + "post_notify_reload").c_str()),
                  (Lines{p + "post_notify_reload /L1"}));
    }
}

// A verification that fails ends the verify phase without its Subtotal line.
TEST_F(Update_pin_test, NoSubtotalAfterAFailedVerification) {
    Manual_clock clock;
    for (char const* callback : {"begin_notify", "verify_reload", "end_notify"}) {
        SCOPED_TRACE(callback);
        // Each round starts with a fresh client and an empty log, so the failure set for the
        // previous callback is not carried into the next.
        clients.clear();
        log.clear();
        client("A", 1, 1).fail_in(callback, 0x12340002);
        touch_model("HALF");
        obj->enable_timer();
        Core_status status;
        std::string out = capture_of(Std_capture::OUT, [&] { reload_models({"HALF"}, status); });
        EXPECT_TRUE(status.holds_error());
        std::size_t const verify = out.find("#    VERIFY PHASE : (in seconds) \n");
        ASSERT_NE(verify, std::string::npos) << out;
        // The search starts at the verify heading and runs to the end, so it also shows that no
        // later phase printed a subtotal. The closing note must still appear.
        EXPECT_EQ(out.find("Subtotal", verify), std::string::npos) << out;
        EXPECT_NE(out.find("#  Note: Finished RELOAD OPERATION \n"), std::string::npos) << out;
        // Switched off so that the next round's enable_timer starts from the same state as the
        // first.
        obj->disable_timer();
    }
}

}  // namespace
}  // namespace reload_test
