// Back-annotation managers attached to a viewpoint by index.
#include <gtest/gtest.h>

#include <functional>

#include "tree_fixture.h"

namespace {

std::vector<std::string> mgr_names(Orvo_design_viewpoint const& v) {
    std::vector<std::string> out;
    for (long i = 0; i < v.ba_mgr_count(); ++i) out.push_back(v.ba_mgr(i)->name().to_string());
    return out;
}

TEST(VptBa, AddAtAnIndexShiftsLaterManagersAndRemoveCloses) {
    Tree_design d;
    Orvo_ba_mgr__Ref c(new Orvo_ba_mgr("/ba/third"));
    Orvo_ba_mgr__Ref e(new Orvo_ba_mgr("/ba/fourth"));
    Core_status st;
    d.vpt->add_ba(c, st, 1, Orvo_design_viewpoint::BA_READ_ONLY);
    d.vpt->add_ba(e, st, 3, Orvo_design_viewpoint::BA_WRITE);  // n appends too
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(mgr_names(*d.vpt), (std::vector<std::string>{"first", "third", "second", "fourth"}));
    EXPECT_EQ(d.vpt->ba_write_flag(1), Orvo_design_viewpoint::BA_READ_ONLY);
    EXPECT_EQ(d.vpt->ba_write_flag(2), Orvo_design_viewpoint::BA_WRITE);
    EXPECT_EQ(d.vpt->ba_mgr_index(e), 3);
    d.vpt->remove_ba(c, st);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(mgr_names(*d.vpt), (std::vector<std::string>{"first", "second", "fourth"}));
    EXPECT_EQ(d.vpt->ba_write_flag(1), Orvo_design_viewpoint::BA_WRITE);
    EXPECT_EQ(d.vpt->ba_mgr_index(c), -1);
    EXPECT_TRUE(d.vpt->ba_mgr(3).null());
    EXPECT_TRUE(d.vpt->ba_mgr(-1).null());
}

TEST(VptBa, RefusalsAreCodedAndChangeNothing) {
    Tree_design d;
    Orvo_ba_mgr__Ref other(new Orvo_ba_mgr("/ba/other"));
    struct Case {
        char const* what;
        uint32_t code;
        std::function<void(Core_status&)> op;
    } const cases[] = {
        {"attach twice", ORVO_BA_ATTACHED,
         [&](Core_status& s) { d.vpt->add_ba(d.ba0, s, -1, Orvo_design_viewpoint::BA_WRITE); }},
        {"attach null", ORVO_NULL_MODEL,
         [&](Core_status& s) {
             d.vpt->add_ba(Orvo_ba_mgr__Ref(), s, -1, Orvo_design_viewpoint::BA_WRITE);
         }},
        {"index past n", ORVO_BAD_BA_INDEX,
         [&](Core_status& s) { d.vpt->add_ba(other, s, 3, Orvo_design_viewpoint::BA_WRITE); }},
        {"index below -1", ORVO_BAD_BA_INDEX,
         [&](Core_status& s) { d.vpt->add_ba(other, s, -2, Orvo_design_viewpoint::BA_WRITE); }},
        {"remove unattached", ORVO_BA_NOT_ATTACHED,
         [&](Core_status& s) { d.vpt->remove_ba(other, s); }},
        {"remove null", ORVO_NULL_MODEL,
         [&](Core_status& s) { d.vpt->remove_ba(Orvo_ba_mgr__Ref(), s); }},
        {"clear unattached", ORVO_BA_NOT_ATTACHED,
         [&](Core_status& s) { d.vpt->clear_ba(other, s); }},
        {"clear by a bad index", ORVO_BAD_BA_INDEX,
         [&](Core_status& s) { d.vpt->clear_ba(7L, s); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Core_status s;
        c.op(s);
        EXPECT_EQ(s.code(), c.code);
        EXPECT_EQ(mgr_names(*d.vpt), (std::vector<std::string>{"first", "second"}));
    }
}

TEST(VptBa, ClearRemovesEveryAnnotationOfOneManager) {
    Tree_design d;
    d.ba0->set_prop("/I1", Orvo_prop::make_str("A", "1"));
    d.ba0->set_prop("/U1/P$3", Orvo_prop::make_str("B", "2"));
    d.ba1->set_prop("/I1", Orvo_prop::make_str("A", "3"));
    Core_status st;
    d.vpt->add_ba(Orvo_ba_mgr__Ref(new Orvo_ba_mgr("/ba/fresh")), st, -1,
                  Orvo_design_viewpoint::BA_WRITE);
    EXPECT_FALSE(d.vpt->ba_changed(2));
    d.vpt->clear_ba(0L, st);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(d.ba0->ba_file_empty());
    EXPECT_FALSE(d.ba1->ba_file_empty());
    EXPECT_TRUE(d.vpt->ba_changed(0));
    Orvo_prop p{Orvo_prop_name("A")};
    EXPECT_TRUE(d.at("/I1").get_unevaluated_prop(p, false));
    EXPECT_EQ(p.get_str_value().to_string(), "3");
}

TEST(VptBa, ReattachmentCountsAnnotationsWhoseObjectIsGone) {
    Tree_design d;
    d.ba0->set_prop("/I1/G1", Orvo_prop::make_str("A", "1"));
    d.ba0->set_prop("/I1/N$3", Orvo_prop::make_str("A", "1"));
    d.ba0->set_prop("/U1/P$3", Orvo_prop::make_str("A", "1"));
    d.ba1->set_prop("/NOWHERE", Orvo_prop::make_str("A", "1"));
    Core_status st;
    d.vpt->attempt_ba_reattachment(st);
    EXPECT_EQ(st.code(), ORVO_DETACHED_BA);
    EXPECT_EQ(st.arg_text(0, 0), "1");
    EXPECT_EQ(d.vpt->detached_ba_count(), 1);
    // G1 leaves ALU: its annotation can no longer be attached.
    d.alu->remove_object("G1");
    d.vpt->object_change_list().add_root();
    Core_status rv;
    d.vpt->revalidate(rv, true);
    d.vpt->object_change_list().clear(true);
    Core_status st2;
    d.vpt->attempt_ba_reattachment(st2);
    EXPECT_EQ(st2.code(), ORVO_DETACHED_BA);
    EXPECT_EQ(st2.arg_text(0, 0), "2");
    EXPECT_EQ(d.vpt->detached_ba_count(), 2);
    // The annotation itself is kept: it attaches again when the object comes back, and with
    // every annotation attached nothing is reported.
    EXPECT_NE(d.ba0->prop_list("/I1/G1"), nullptr);
    d.ba1->remove_prop_list("/NOWHERE");
    d.ba0->remove_prop_list("/I1/G1");
    Core_status st3;
    d.vpt->attempt_ba_reattachment(st3);
    EXPECT_TRUE(st3.ok()) << std::hex << st3.code();
    EXPECT_EQ(d.vpt->detached_ba_count(), 0);
}

}  // namespace
