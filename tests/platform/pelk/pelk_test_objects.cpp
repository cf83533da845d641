/*
 * Defines the live-object counter and the test_model type record, which carries a function that
 * builds such objects.
 */
#include "pelk_test_objects.h"

long Test_model::live = 0;

namespace {
Pelk_do* build_test_model(Core_rstr const& path, Pelk_store* store) {
    return new Test_model(path, store);
}
}  // namespace

Pelk_type_rep const Test_model__Pelk_type_rep("test_model", &Pelk_idable__Pelk_type_rep,
                                              build_test_model);
