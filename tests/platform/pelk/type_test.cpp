// Type records: derivation and finding records by name.
#include <gtest/gtest.h>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"

namespace {

// Checks that type records form a chain and can be looked up. Each record points to its parent,
// and is_derived_from climbs from a record through those parents, counting the record itself as a
// match. Building a record also enters it in the one global manager under its name, and destroying
// it takes it out, so the records below need no registering call. Objects give their record
// through type(), which links both halves.
Pelk_type_rep const Valid__type("t_valid", &Pelk_idable__Pelk_type_rep);
Pelk_type_rep const Model__type("t_model", &Valid__type);
Pelk_type_rep const Schematic__type("t_schematic", &Model__type);
Pelk_type_rep const Part__type("t_part", &Pelk_idable__Pelk_type_rep);
// The manager's key is the string given here, not the name of the variable.
Pelk_type_rep const Symbol__type("qel_symbol", &Pelk_idable__Pelk_type_rep);

TEST(PelkType, DerivationFollowsTheParentChainOnly) {
    struct Case {
        Pelk_type_rep const& type;
        Pelk_type_rep const& base;
        bool derived;
    };
    // From t_schematic the climb passes t_model, t_valid and pelk_idable and ends at pelk_do.
    // t_part and t_valid share a parent, but neither lies on the other's chain.
    Case const cases[] = {
        {Schematic__type, Schematic__type, true},
        {Schematic__type, Model__type, true},
        {Schematic__type, Valid__type, true},
        {Schematic__type, Pelk_do__Pelk_type_rep, true},
        {Valid__type, Model__type, false},  // a valid model is not a model
        {Model__type, Schematic__type, false},
        {Part__type, Valid__type, false},
        {Pelk_do__Pelk_type_rep, Pelk_idable__Pelk_type_rep, false},
        {Pelk_idable__Pelk_type_rep, Pelk_do__Pelk_type_rep, true},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.type.is_derived_from(c.base), c.derived)
            << c.type.name() << " from " << c.base.name();
        // The pointer overload must agree with the reference one.
        EXPECT_EQ(c.type.is_derived_from(&c.base), c.derived);
    }
    // A null base is answered with false and is not dereferenced.
    EXPECT_FALSE(Model__type.is_derived_from(nullptr));
}

TEST(PelkType, GlobalManagerFindsRecordsByName) {
    Pelk_type_mgr* mgr = Pelk_type_mgr::global_type_mgr();
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mgr, Pelk_type_mgr::global_type_mgr());
    EXPECT_EQ(mgr->get("qel_symbol"), &Symbol__type);
    EXPECT_EQ(mgr->get("t_model"), &Model__type);
    EXPECT_EQ(mgr->get("pelk_do"), &Pelk_do__Pelk_type_rep);
    EXPECT_EQ(mgr->get("pelk_idable"), &Pelk_idable__Pelk_type_rep);
    EXPECT_EQ(mgr->get("test_model"), &Test_model__Pelk_type_rep);
    // A name without a record gives null, so callers must test the result before using it.
    EXPECT_EQ(mgr->get("no_such_type"), nullptr);
    EXPECT_EQ(mgr->get(Core_rstr()), nullptr);
    EXPECT_EQ(mgr->get(""), nullptr);
}

TEST(PelkType, RecordLeavesTheManagerWhenDestroyed) {
    Pelk_type_mgr* mgr = Pelk_type_mgr::global_type_mgr();
    {
        Pelk_type_rep local("t_local", &Model__type);
        EXPECT_EQ(mgr->get("t_local"), &local);
        EXPECT_TRUE(local.is_derived_from(Valid__type));
    }
    // If the record stayed listed, the manager would hand out a pointer to a destroyed local.
    EXPECT_EQ(mgr->get("t_local"), nullptr);
}

TEST(PelkType, ObjectsAnswerTheirRecord) {
    Pelk_store store;
    // Objects built with just a path need a current session, so the scope comes before them.
    Pelk_store_scope scope(store);
    Pelk_do__Ref plain(new Pelk_do("/a/plain"));
    Pelk_do__Ref idable(new Pelk_idable("/a/idable"));
    Pelk_do__Ref model(new Test_model("/a/model"));
    // The reference is to the base type, yet each object answers the record of the class it was
    // built as.
    EXPECT_EQ(plain->type(), &Pelk_do__Pelk_type_rep);
    EXPECT_EQ(idable->type(), &Pelk_idable__Pelk_type_rep);
    EXPECT_TRUE(model->type()->is_derived_from(Pelk_idable__Pelk_type_rep));
    EXPECT_FALSE(plain->type()->is_derived_from(Pelk_idable__Pelk_type_rep));
}

}  // namespace
