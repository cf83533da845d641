// The master's search of the design tree for the objects a model update touches.
#include "reload_fixture.h"

namespace reload_test {
namespace {

using Lines = std::vector<std::string>;

class Seek_test : public Reload_test {
  protected:
    // Queues the models for update (each with an empty cursor list), at option.
    void queue(int option, std::vector<char const*> const& models) {
        // The queue must exist before the option and the models are set on it; outside an update
        // these queue pointers are null.
        obj->initialize_reload_queue();
        obj->reload_queue()->reload_option = option;
        for (char const* m : models) {
            obj->reload_queue()->append(ref(m));
            // One cursor list goes in for each model, so list i holds the objects filed under
            // model i. A model without its list would break that pairing.
            obj->dc_update_queue()->add(new Chd_model_dc_list);
        }
    }
    void seek(Core_status& status) {
        // Runs the search by itself from the root, without begin_reload or end_reload, so a test
        // sees just what is filed and asked, with no notification phase mixed in.
        Chd_reload_test_peer::seek(*master, vpt->root_design_cursor(), status);
    }
    // A verify-prim client that records the positions it is asked about.
    Recording_client& prim_client() {
        Recording_client& p = client("P", 0, 0);
        p.register_verify_prim();
        return p;
    }
};

TEST_F(Seek_test, HierarchicalInstanceTest) {
    Core_status status;
    Orvo_design_cursor pin =
        vpt->hier_ref("/U1/A", status, Orvo_design_cursor::NULL_DC, Orvo_design_viewpoint::REF_PIN);
    // The last case stands for an extended cursor, so the lookup has to have produced one before
    // the table is worth checking.
    ASSERT_TRUE(pin.is_extended());
    struct {
        Orvo_design_cursor dc;
        bool hier;
    } const cases[] = {
        {vpt->root_design_cursor(), true},
        {at("/H1"), true},
        {at("/H2"), true},
        {at("/H3"), false},
        {at("/L1"), false},
        {at("/U1"), false},
        {pin, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Chd_reload_test_peer::hier_inst(*master, c.dc), c.hier)
            << Recording_client::path_of(c.dc);
    }
}

TEST_F(Seek_test, QueuedModelReplacesTheWholeSubtreeExceptWithOptionOne) {
    prim_client();
    queue(T::CHD_RELOAD_MODEL, {"HALF"});
    Core_status status;
    seek(status);
    EXPECT_EQ(filed(), (Lines{"HALF: /H1 /H2"}));
    // Primitives outside the filed subtrees are asked about the non-model entries only: none.
    EXPECT_TRUE(log.lines().empty());
    // Drops the first search's queues, so that the second expectation cannot be met by cursors
    // left over from the first.
    obj->flush_reload_queue();

    queue(T::CHD_RELOAD_ALL, {"HALF"});
    seek(status);
    EXPECT_FALSE(status.holds_error());
    EXPECT_EQ(filed(), (Lines{"HALF: /H1 /H2"}));
    // Option 1 searches below them too, and asks about every primitive position (H3 is one).
    EXPECT_EQ(log.lines(),
              (Lines{"P verify_prim_model_update /H1/U1", "P verify_prim_model_update /H2/U1",
                     "P verify_prim_model_update /U1", "P verify_prim_model_update /U2",
                     "P verify_prim_model_update /H3"}));
}

TEST_F(Seek_test, RootBoundToAQueuedModelIsFiledAlone) {
    prim_client();
    queue(T::CHD_RELOAD_MODEL, {"TOP", "HALF"});
    Core_status status;
    seek(status);
    // The root matches TOP, and filing it covers everything below. The search does not go down to
    // /H1 and /H2, so HALF keeps an empty list.
    EXPECT_EQ(filed(), (Lines{"TOP: /", "HALF:"}));
    EXPECT_EQ(dc_count(), 1);
}

TEST_F(Seek_test, LeafInstanceIsFiledUnderItsFirstQueuedEntry) {
    queue(T::CHD_RELOAD_MODEL, {"NAND2_W", "NAND2_V"});
    Core_status status;
    seek(status);
    // Queue order alone does not pick the entry: NAND2_W is queued first yet stays empty, while
    // the three leaf instances are filed under NAND2_V.
    EXPECT_EQ(filed(), (Lines{"NAND2_W:", "NAND2_V: /H1/P1 /H2/P1 /L1"}));
}

TEST_F(Seek_test, PrimitivesAreAskedAboutEveryNonModelOfTheQueue) {
    Recording_client& p = prim_client();
    // Answering true to every question files each primitive asked about under each entry it was
    // asked about, which makes the questions visible in the lists.
    p.answer_in("model_used_by_primitive", true);
    queue(T::CHD_RELOAD_MODEL, {"HALF", "INV_P", "NAND2_V"});
    Core_status status;
    seek(status);
    // HALF is queued too but is missing from the questions, because its users are found by
    // matching hierarchical instances.
    EXPECT_EQ(
        lines_of("P model_used_by_primitive /U1"),
        (Lines{"P model_used_by_primitive /U1 INV_P", "P model_used_by_primitive /U1 NAND2_V"}));
    // /H1/U1 and /H2/U1 are absent because their parents are already filed under HALF. /L1 is a
    // leaf instance and needs no question to be filed.
    EXPECT_EQ(filed(), (Lines{"HALF: /H1 /H2", "INV_P: /U1 /U2 /H3", "NAND2_V: /L1 /U1 /U2 /H3"}));
}

TEST_F(Seek_test, ModelsAddedByTheChecksAreAskedAboutInTheSameSearch) {
    Recording_client& p = prim_client();
    // The first primitive names BUF_P; every later primitive is then asked about it too.
    Orvo_valid_model__Ref buf = model("BUF_P");
    p.answer_in("model_used_by_primitive", true);
    queue(T::CHD_RELOAD_MODEL, {"INV_P"});
    p.on("model_used_by_primitive", [this, buf] {
        // The handler runs at every question, so without this check BUF_P would be queued again
        // for each primitive.
        if (obj->reload_queue()->index_of(buf) == -1) {
            obj->reload_queue()->append(buf);
            // An entry added during the search needs its own cursor list as well, since the
            // client's true answer files the primitive under it.
            obj->dc_update_queue()->add(new Chd_model_dc_list);
        }
    });
    Core_status status;
    seek(status);
    EXPECT_EQ(
        lines_of("P model_used_by_primitive /U2"),
        (Lines{"P model_used_by_primitive /U2 INV_P", "P model_used_by_primitive /U2 BUF_P"}));
}

TEST_F(Seek_test, ChangedPartWithHierarchicalInstanceFilesItselfAndItsEnclosingPosition) {
    // No model is queued, so both entries in the result are put there by the search itself.
    queue(T::CHD_RELOAD_ALL, {});
    obj->part_reload_queue()->append(Pelk_idable__Ref(design.part("HALF_P")));
    Recording_client& p = prim_client();
    Core_status status;
    seek(status);
    EXPECT_FALSE(status.holds_error());
    // /H2 is filed under its own model and the root, which encloses it, under TOP. /H1 also uses
    // HALF but is left out, so the part decides here and not the model.
    EXPECT_EQ(filed(), (Lines{"HALF: /H2", "TOP: /"}));
    // HALF is a schematic: no implied-part question; the subtree is searched.
    EXPECT_EQ(lines_of("P verify_implied"), Lines{});
    EXPECT_EQ(lines_of("P verify_prim_model_update /H2"),
              (Lines{"P verify_prim_model_update /H2/U1"}));
    (void)p;
}

TEST_F(Seek_test, ErrorOfACheckEndsTheSearch) {
    Recording_client& p = prim_client();
    p.fail_in("verify_prim_model_update", 0x12340005);
    queue(T::CHD_RELOAD_ALL, {});
    Core_status status;
    seek(status);
    // The client's own code comes first and the master's code for the failed check is added after
    // it.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{0x12340005, CHD_VERIFY_PRIM_FAILED}));
    // A full option 1 search asks about five positions, starting with /H1/U1. The log stops at
    // that first one.
    EXPECT_EQ(log.lines(), (Lines{"P verify_prim_model_update /H1/U1"}));
}

TEST_F(Seek_test, ExtendedCursorsAndNetsAreIgnored) {
    prim_client();
    queue(T::CHD_RELOAD_ALL, {});
    Core_status status;
    Orvo_design_cursor pin =
        vpt->hier_ref("/U1/A", status, Orvo_design_cursor::NULL_DC, Orvo_design_viewpoint::REF_PIN);
    Chd_reload_test_peer::seek(*master, pin, status);
    Orvo_design_cursor net =
        vpt->hier_ref("/N1", status, Orvo_design_cursor::NULL_DC, Orvo_design_viewpoint::REF_NET);
    // An invalid cursor would leave the log empty too and prove nothing about nets.
    ASSERT_TRUE(net.is_valid());
    Chd_reload_test_peer::seek(*master, net, status);
    // Checked before the search from the root, which fills the log with questions about
    // primitives.
    EXPECT_TRUE(log.lines().empty());
    seek(status);
    EXPECT_TRUE(lines_of("P verify_prim_model_update /N1").empty());
}

}  // namespace
}  // namespace reload_test
