// Type records, part interfaces with superseding interfaces and model entries, stored content.
#include <gtest/gtest.h>

#include <functional>

#include "tree_fixture.h"

namespace {

// Exercises the Orvo model layer, with most tests building their own Tree_design so that edits
// stay within one test. Type records say what derives from what; the interface in force is found
// by following superseding links, and the types recorded with its entries decide whether a cursor
// can descend. Later tests edit the models directly, then store them and open them through a
// second store. A child added to a level that is already elaborated appears in the tree only after
// the change is put on object_change_list and revalidate has run.
TEST(ModelTypes, DerivationsTheReloadReliesOn) {
    struct Case {
        Pelk_type_rep const* type;
        Pelk_type_rep const* base;
        // Expected answer of type->is_derived_from(*base). The question has a direction and covers
        // indirect bases: schematic derives from model and model from valid_model, so schematic
        // against valid_model is true, while valid_model against model is false.
        bool derived;
    } const cases[] = {
        {&Orvo_model__Pelk_type_rep, &Orvo_valid_model__Pelk_type_rep, true},
        {&Orvo_schematic__Pelk_type_rep, &Orvo_model__Pelk_type_rep, true},
        {&Orvo_schematic__Pelk_type_rep, &Orvo_valid_model__Pelk_type_rep, true},
        {&Orvo_primitive_model__Pelk_type_rep, &Orvo_valid_model__Pelk_type_rep, true},
        {&Orvo_primitive_model__Pelk_type_rep, &Orvo_model__Pelk_type_rep, false},
        {&Orvo_valid_model__Pelk_type_rep, &Orvo_model__Pelk_type_rep, false},
        {&Orvo_inst_by_ref__Pelk_type_rep, &Orvo_inst__Pelk_type_rep, true},
        {&Orvo_model_inst__Pelk_type_rep, &Orvo_inst_by_ref__Pelk_type_rep, false},
        {&Orvo_prim_inst__Pelk_type_rep, &Orvo_inst_by_ref__Pelk_type_rep, false},
        {&Orvo_part__Pelk_type_rep, &Orvo_valid_model__Pelk_type_rep, false},
        {&Orvo_symbol__Pelk_type_rep, &Pelk_idable__Pelk_type_rep, true},
        {&Orvo_design_viewpoint__Pelk_type_rep, &Pelk_idable__Pelk_type_rep, true},
        {&Orvo_none__Pelk_type_rep, &Orvo_valid_model__Pelk_type_rep, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.type->name()) + " / " + c.base->name());
        EXPECT_EQ(c.type->is_derived_from(*c.base), c.derived);
    }
    // The registry is keyed by a text name that differs from the C++ identifier. Comparing
    // addresses checks that it hands out the one type record and not an equal copy.
    EXPECT_EQ(Pelk_type_mgr::global_type_mgr()->get("qel_symbol"), &Orvo_symbol__Pelk_type_rep);
    Tree_design d;
    EXPECT_EQ(d.alu->type(), &Orvo_schematic__Pelk_type_rep);
    // nand_sim reports the base type itself, so asking whether its type derives from Orvo_model
    // gives false.
    EXPECT_EQ(d.nand_sim->type(), &Orvo_valid_model__Pelk_type_rep);
}

TEST(ModelTypes, SupersedingInterfaceFollowsTheChainAndGuardsAgainstCircles) {
    // The store is declared first so that it is destroyed last, after the scope and the parts
    // below.
    Pelk_store store;
    Pelk_store_scope scope(store);
    Orvo_part__Ref a(new Orvo_part("/lib/A"));
    Orvo_part__Ref b(new Orvo_part("/lib/B"));
    Orvo_part_interface* a1 = a->add_interface("v1");
    Orvo_part_interface* a2 = a->add_interface("v2");
    Orvo_part_interface* b1 = b->add_interface("v1");
    // A name already in use, or an empty one, is refused with null; the existing interface is not
    // returned in its place.
    EXPECT_EQ(a->add_interface("v1"), nullptr);
    EXPECT_EQ(a->add_interface(""), nullptr);
    EXPECT_EQ(a1->superseding_interface(), a1);  // none named: itself
    a1->set_superseding(a, "v2");                // within the part: no count on itself
    EXPECT_EQ(a1->superseding_interface(), a2);
    EXPECT_EQ(a1->superseding_part(), a);
    a2->set_superseding(b, "v1");
    EXPECT_EQ(a1->superseding_interface(), b1);  // followed to the end
    // One link that cannot be resolved makes the whole chain answer null. There is no fallback to
    // b1, the last interface that was found.
    b1->set_superseding(b, "missing");
    EXPECT_EQ(a1->superseding_interface(), nullptr);
    b1->set_superseding(a, "v1");  // a circle a1 -> a2 -> b1 -> a1
    EXPECT_EQ(a1->superseding_interface(), nullptr);
    // A null part with an empty name removes the link. The chain a1 -> a2 -> b1 ends at b1 again,
    // and the links before it need no repair.
    b1->set_superseding(Orvo_part__Ref(), "");
    EXPECT_EQ(a1->superseding_interface(), b1);
    EXPECT_EQ(b1->part(), b);
    // Entries out of range answer an empty entry with a type no model derives from.
    EXPECT_TRUE(a1->model_entry(0).model().null());
    EXPECT_FALSE(a1->model_entry(-3).type()->is_derived_from(Orvo_valid_model__Pelk_type_rep));
}

TEST(ModelTypes, LeafOrHierarchicalFollowsTheInterfaceInForce) {
    Tree_design d;
    // NAND2 gains an interface "sch" with a schematic entry, and "sim" is superseded by it.
    Orvo_part_interface* sch = d.nand->add_interface("sch");
    sch->add_model_entry(d.core);
    // The second entry records a type without hierarchy. With both entries present, the level
    // model must still be the schematic d.core.
    sch->add_model_entry(d.nand_sim, &Orvo_valid_model__Pelk_type_rep);
    // The instance L1 is not edited. It becomes hierarchical only because its interface now leads
    // to "sch".
    d.nand->interface_at(0)->set_superseding(d.nand, "sch");
    Orvo_design_cursor l1 = d.at("/L1");
    EXPECT_TRUE(l1.is_hier_inst());
    EXPECT_EQ(l1.level_model(), d.core);
    EXPECT_TRUE(d.at("/L1/U9").is_valid());
    // An entry recorded with a type that is not a model does not make a hierarchy. (The root
    // was elaborated already: X shows up once the root is revalidated.)
    Orvo_part_interface* odd = d.alu_p->add_interface("odd");
    // d.alu is a schematic by its own type, but the entry records it as a plain valid model. The
    // recorded type decides, so this entry gives no level to descend into.
    odd->add_model_entry(d.alu, &Orvo_valid_model__Pelk_type_rep);
    Core_status st;
    d.top->add_inst_by_ref("X", d.alu_p, 1, st);
    EXPECT_TRUE(d.at("/X").is_null());
    // The order matters: the change is listed, revalidate works from the list, and the list is
    // emptied afterwards so that it does not carry over into a later pass.
    d.vpt->object_change_list().add_root();
    d.vpt->revalidate(st, true);
    d.vpt->object_change_list().clear(true);
    Orvo_design_cursor x = d.at("/X");
    x.descend(st, Orvo_naming::BUS_BEHAVIOR);
    EXPECT_EQ(x.level_kind(), 3);
    // Null although the entry does name d.alu: the level takes no model from an entry whose
    // recorded type is not a hierarchical one.
    EXPECT_TRUE(x.level_model().null());
}

TEST(ModelTypes, ConstructionRefusesBadArguments) {
    Tree_design d;
    struct Case {
        char const* what;
        uint32_t code;
        // Returns true when the construction call gave back a null reference. The reason for the
        // refusal is read separately from the status.
        std::function<bool(Core_status&)> make;
    } const cases[] = {
        {"duplicate instance", ORVO_DUPLICATE_NAME,
         [&](Core_status& s) { return d.top->add_prim_inst("U1", d.inv, s).null(); }},
        {"instance named like a net", ORVO_DUPLICATE_NAME,
         [&](Core_status& s) { return d.top->add_prim_inst("CLK", d.inv, s).null(); }},
        {"empty name", ORVO_DUPLICATE_NAME,
         [&](Core_status& s) { return d.top->add_net("", s).null(); }},
        {"null part", ORVO_NULL_MODEL,
         [&](Core_status& s) {
             return d.top->add_inst_by_ref("Q", Orvo_part__Ref(), 0, s).null();
         }},
        {"interface out of range", ORVO_BAD_ARGUMENT,
         [&](Core_status& s) { return d.top->add_inst_by_ref("Q", d.nand, 4, s).null(); }},
        {"null model", ORVO_NULL_MODEL,
         [&](Core_status& s) {
             return d.top->add_model_inst("Q", Orvo_valid_model__Ref(), s).null();
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new status for each case, so that a code left by one refusal cannot satisfy the check
        // of the next.
        Core_status s;
        EXPECT_TRUE(c.make(s));
        EXPECT_EQ(s.code(), c.code);
    }
    // Refused calls must leave nothing half added: the model still has its four instances.
    EXPECT_EQ(d.top->insts().size(), 4u);
    // The pin list takes no status here, so a refused add is reported as -1 in place of an index.
    EXPECT_EQ(d.inv->pins().add("A"), -1);
    EXPECT_EQ(d.inv->pins().index_of("P$3"), 1);
}

// A removed instance or net leaves the name index with the list: it is found no more (while
// something else still holds it, the index would hand it out; once freed, a dangling pointer),
// and its name is free again.
TEST(ModelTypes, ARemovedObjectLeavesTheNameIndex) {
    Tree_design d;
    struct Case {
        char const* name;
        bool inst;
    } const cases[] = {{"G1", true}, {"U2", true}, {"I$2", true}, {"N$3", false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each name is looked up as both kinds, and exactly one lookup may succeed. The held
        // references keep the object alive through the removal, so a later null answer comes from
        // the index and not from the object having been freed.
        Orvo_inst__Ref const held_inst = d.alu->find_inst(c.name);
        Orvo_net__Ref const held_net = d.alu->find_net(c.name);
        ASSERT_EQ(held_inst.null(), !c.inst);
        ASSERT_EQ(held_net.null(), c.inst);
        std::size_t const insts = d.alu->insts().size(), nets = d.alu->nets().size();
        EXPECT_TRUE(d.alu->remove_object(c.name));
        EXPECT_TRUE(d.alu->find_inst(c.name).null());
        EXPECT_TRUE(d.alu->find_net(c.name).null());
        // Only the list of the matching kind may shrink. The instances go 3, 2, 1, 0 over the
        // first three cases; removing N$3 then leaves them alone and takes one net.
        EXPECT_EQ(d.alu->insts().size(), insts - (c.inst ? 1 : 0));
        EXPECT_EQ(d.alu->nets().size(), nets - (c.inst ? 0 : 1));
        EXPECT_FALSE(d.alu->remove_object(c.name));
        Core_status st;
        // Instances and nets share one name space, so adding a net under a former instance name
        // succeeds only if the removal really freed that name.
        Orvo_net__Ref const again = d.alu->add_net(c.name, st);
        EXPECT_FALSE(again.null()) << std::hex << st.code();
        EXPECT_EQ(d.alu->find_net(c.name), again);
        EXPECT_TRUE(d.alu->find_inst(c.name).null());
    }
}

TEST(ModelTypes, StoredContentReadsBackIntoAFreshObject) {
    Tree_design d;
    Core_status st;
    d.top->find_inst("I1")->prop_list().set_orvo_prop(Orvo_prop::make_int("W", 8));
    d.top->find_inst("I1")->prop_list().set_fixed("W", true);
    d.top->find_inst("U1")->set_int_name("I$40");
    d.top->find_net("CLK")->connect("U1", "A");
    d.vpt->primitive_list().set_orvo_prop(Orvo_prop::make_str("PRIM", "nand"));
    d.vpt->primitive_exception_list().set_orvo_prop(Orvo_prop::make_str("EXC", "x"));
    Orvo_prop vdd = Orvo_prop::make_real("VDD", 1.2);
    d.vpt->add_global_param(vdd, true);
    d.vpt->add_connectivity_sensitive_prop("NET_CLASS");
    d.top->write(st);
    d.vpt->write(st);
    ASSERT_TRUE(st.ok());
    // A second session over the same library opens its own copies.
    Pelk_store other(d.store.shared_backend(), "other");
    Pelk_do__Ref opened = other.open(d.top->do_pathname(), st);
    ASSERT_TRUE(st.ok()) << std::hex << st.code() << " " << st.arg_text(0, 0);
    Orvo_schematic__Ref copy = Pelk_ref_cast<Orvo_schematic>(opened);
    ASSERT_FALSE(copy.null());
    // The second store must build its own object from the stored bytes: a different address, but
    // the same uid, because identity is part of the content.
    EXPECT_NE(copy, d.top);
    EXPECT_EQ(copy->uid(), d.top->uid());
    ASSERT_EQ(copy->insts().size(), 4u);
    Orvo_inst__Ref i1 = copy->find_inst("I1");
    EXPECT_TRUE(i1->prop_list().fixed("W"));
    EXPECT_EQ(i1->prop_list().find("W")->get_int_value(), 8);
    EXPECT_EQ(copy->find_inst("U1")->int_name().to_string(), "I$40");
    ASSERT_EQ(copy->find_net("CLK")->conns().size(), 1u);
    // The concrete instance class has to survive the round trip, since the part is reachable only
    // through Orvo_inst_by_ref.
    auto* r = dynamic_cast<Orvo_inst_by_ref*>(i1.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->part()->do_pathname().to_string(), "/lib/ALU_P");
    Orvo_design_viewpoint__Ref vcopy =
        Pelk_ref_cast<Orvo_design_viewpoint>(other.open(d.vpt->do_pathname(), st));
    ASSERT_FALSE(vcopy.null());
    // Within one store a path stands for one object, so the viewpoint's top is the copy opened
    // above and not a third object.
    EXPECT_EQ(vcopy->top_model(), copy);
    EXPECT_EQ(vcopy->primitive_list(), d.vpt->primitive_list());
    EXPECT_EQ(vcopy->primitive_exception_list(), d.vpt->primitive_exception_list());
    EXPECT_EQ(vcopy->global_params(), d.vpt->global_params());
    EXPECT_TRUE(vcopy->connectivity_sensitive_prop("NET_CLASS"));
    // Resolving a path three instances deep shows that the references between the reopened objects
    // work, not just the top model's own fields.
    EXPECT_TRUE(vcopy->hier_ref("/I1/I$2/U9", st, Orvo_design_cursor::NULL_DC, 2).is_valid());
}

TEST(ModelTypes, DamagedContentLeavesTheObjectUnchanged) {
    Tree_design d;
    Core_status st;
    // The store accepts any bytes as a version; the content is judged only when load_stored parses
    // it.
    d.store.store_version(d.alu->do_pathname(), "not a stream", st);
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(d.alu->load_stored(st));
    EXPECT_TRUE(st.holds_error());
    // contains is used because the status may hold further codes beside this one.
    EXPECT_TRUE(st.contains(ORVO_BAD_CONTENT)) << std::hex << st.code();
    // The counts are those from before the load, so the old content may be given up only once the
    // new content has been read in full.
    EXPECT_EQ(d.alu->insts().size(), 3u);
    EXPECT_EQ(d.alu->pins().count(), 3);
}

}  // namespace
