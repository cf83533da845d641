// The reload queues of a distributor: creation, filling, copies from the master and release.
#include "reload_fixture.h"

namespace reload_test {
namespace {

// Checks how a distributor's reload queues are created, filled, copied into and released. Entry i
// of dc_update_queue holds the cursors of model i in reload_queue, so the two have to grow in
// step, and dc_count is the total of cursors over all entries. The partial queues belong to a
// running operation and have their own initialize and flush calls. Copies made with cache_models
// and cache_design_cursors are refused while the viewpoint has object changes pending.
class Queues_test : public Reload_test {};

TEST_F(Queues_test, InitializeCreatesEmptyQueuesWithOptionOneAndFlushReleasesThem) {
    obj->initialize_partial_reload_queue();
    obj->initialize_partial_dc_queue();
    obj->initialize_reload_queue();
    ASSERT_NE(obj->reload_queue(), nullptr);
    EXPECT_EQ(obj->reload_queue()->reload_option, T::CHD_RELOAD_ALL);
    EXPECT_EQ(obj->part_reload_queue()->reload_option, T::CHD_RELOAD_ALL);
    EXPECT_EQ(obj->partial_reload_queue()->reload_option, T::CHD_RELOAD_ALL);
    EXPECT_EQ(obj->dc_update_queue()->dc_count, 0);
    EXPECT_TRUE(obj->dc_update_queue()->empty());
    EXPECT_TRUE(obj->model_dc_queue()->empty());
    ASSERT_NE(obj->unchanged_model_queue(), nullptr);
    ASSERT_NE(obj->unchanged_part_queue(), nullptr);

    master->register_vpt(vpt);
    Chd_reload_test_peer::file(*master, at("/H1"), 0);  // no entry 0 yet: nothing filed
    EXPECT_EQ(obj->dc_update_queue()->dc_count, 0);
    // Model and cursor list are added as a pair, which gives index 0 a place to file into; the
    // same call as before now succeeds.
    obj->reload_queue()->append(ref("HALF"));
    obj->dc_update_queue()->add(new Chd_model_dc_list);
    Chd_reload_test_peer::file(*master, at("/H1"), 0);
    EXPECT_TRUE(obj->conn_change_flag());
    EXPECT_EQ(filed(), (std::vector<std::string>{"HALF: /H1"}));
    EXPECT_EQ(dc_count(), 1);

    obj->flush_reload_queue();
    // Filing raised the flag, and releasing the queues lowers it again.
    EXPECT_FALSE(obj->conn_change_flag());
    EXPECT_EQ(obj->reload_queue(), nullptr);
    EXPECT_EQ(obj->unchanged_model_queue(), nullptr);
    EXPECT_EQ(obj->dc_update_queue(), nullptr);
    EXPECT_EQ(obj->model_dc_queue(), nullptr);
    EXPECT_EQ(obj->part_reload_queue(), nullptr);
    EXPECT_EQ(obj->unchanged_part_queue(), nullptr);
    EXPECT_NE(obj->partial_reload_queue(), nullptr);  // the operation's lists stay
    EXPECT_NE(obj->partial_dc_queue(), nullptr);
    obj->flush_partial_reload_queue();
    obj->flush_partial_dc_queue();
    EXPECT_EQ(obj->partial_reload_queue(), nullptr);
    EXPECT_EQ(obj->partial_dc_queue(), nullptr);
}

TEST_F(Queues_test, FlushWithoutQueuesOnlyEmptiesTheObjectChangeList) {
    vpt->object_change_list().add(at("/U1"));
    // Raised to show that a flush that finds no queues leaves it alone, unlike one that releases
    // them.
    obj->set_conn_change_flag(true);
    obj->flush_reload_queue();
    EXPECT_EQ(vpt->changed_object_count(), 0);
    EXPECT_TRUE(obj->conn_change_flag());
}

TEST_F(Queues_test, QueueModelForUpdateKeepsOneEntryAddKeepsEvery) {
    Core_status status;
    obj->queue_model_for_update(model("HALF"), status);  // no list: nothing, no failure
    obj->initialize_partial_reload_queue();
    obj->queue_model_for_update(model("HALF"), status);
    obj->queue_model_for_update(model("HALF"), status);
    EXPECT_EQ(obj->partial_reload_queue()->count(), 1);
    // Adds without looking for HALF in the list, so the count goes from 1 to 2, where the second
    // queue_model_for_update left it at 1.
    obj->add_to_partial_reload_queue(model("HALF"));
    EXPECT_EQ(obj->partial_reload_queue()->count(), 2);
    EXPECT_FALSE(status.holds_error());
    obj->flush_partial_reload_queue();
}

TEST_F(Queues_test, CacheModelsCopiesModelsAndPartsAtOptionOne) {
    Chd_reload_list models;
    // Set to something other than the default to show that the option is not copied: the
    // distributor's queue ends up with CHD_RELOAD_ALL.
    models.reload_option = T::CHD_RELOAD_MODEL;
    models.append(ref("HALF"));
    models.append(ref("NAND2_V"));
    Chd_reload_list parts;
    parts.append(Pelk_idable__Ref(design.part("NAND2")));
    Core_status status;
    obj->cache_models(&models, &parts, status);
    ASSERT_FALSE(status.holds_error());
    EXPECT_EQ(obj->reload_queue()->count(), 2);
    EXPECT_TRUE(obj->reload_queue()->index(1) == model("NAND2_V"));
    EXPECT_EQ(obj->reload_queue()->reload_option, T::CHD_RELOAD_ALL);
    EXPECT_EQ(obj->part_reload_queue()->count(), 1);
    // Copying the models makes the cursor queue but no entries in it; those come with
    // cache_design_cursors, one per call.
    EXPECT_TRUE(obj->dc_update_queue()->empty());

    // One entry per shipped list, also for an empty one; the count follows the cursors.
    Chd_partial_dc_list empty;
    // Takes entry 0, that of HALF. Were the empty list passed over, the next one would land under
    // HALF instead of NAND2_V.
    obj->cache_design_cursors(&empty, status);
    EXPECT_FALSE(obj->conn_change_flag());
    Chd_partial_dc_list two;
    two.append_dc(at("/H1"));
    two.append_dc(at("/U1"));
    obj->cache_design_cursors(&two, status);
    EXPECT_FALSE(status.holds_error());
    // Lists are matched to models by the order of the calls alone: the first went to HALF, the
    // second to NAND2_V.
    EXPECT_EQ(filed(), (std::vector<std::string>{"HALF:", "NAND2_V: /H1 /U1"}));
    EXPECT_EQ(dc_count(), 2);
    EXPECT_TRUE(obj->conn_change_flag());
    obj->flush_reload_queue();
}

TEST_F(Queues_test, CopiesAreRefusedWhileObjectChangesArePending) {
    Chd_reload_list models;
    models.append(ref("HALF"));
    vpt->object_change_list().add(at("/U1"));
    // Two pending changes, so that the number reported with the code is seen to be their count.
    vpt->object_change_list().add(at("/U2"));
    Core_status status;
    obj->cache_models(&models, nullptr, status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_OBJECT_CHANGES_PENDING}));
    EXPECT_EQ(status.arg_long(0, 0), 2);
    // The refusal comes before any queue is created.
    EXPECT_EQ(obj->reload_queue(), nullptr);

    // With nothing pending the same copy goes through, which sets up the queues for the second
    // refusal.
    vpt->object_change_list().clear(true);
    Core_status ok;
    obj->cache_models(&models, nullptr, ok);
    // A change that turns up between the two copies stops the cursors even though the models are
    // already in.
    vpt->object_change_list().add(at("/U1"));
    Chd_partial_dc_list dcs;
    dcs.append_dc(at("/H1"));
    Core_status refused;
    obj->cache_design_cursors(&dcs, refused);
    EXPECT_EQ(refused.code(), CHD_OBJECT_CHANGES_PENDING);
    // No entry is added, not even an empty one.
    EXPECT_TRUE(obj->dc_update_queue()->empty());
    obj->flush_reload_queue();
}

}  // namespace
}  // namespace reload_test
