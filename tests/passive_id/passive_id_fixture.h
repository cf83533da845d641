// A design with generated names at every kind of position, a master, one distributor with its
// link and a tool client, for the tests of passive ids. Each test builds its design in a store
// session of its own with the fault injector reset.
#ifndef CHD_TESTS_PASSIVE_ID_FIXTURE_H
#define CHD_TESTS_PASSIVE_ID_FIXTURE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_change.h"
#include "chd/chd_client.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd_test/session_fixture.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"
// The library's own placeholder uid, to compare the recorded entries with.
#include "../../src/passive_id/chd_passive_id_util.h"

namespace passive_id_test {

// HALF and HALF2 have the same names but are different models (different uids); the part
// HALF_Q binds HALF2 and is the donor of a new stored version of HALF_P. U1 has an internal
// name; I$8[1]'s name holds pattern characters; I$70 starts like I$7; /U2 ends /I$7/U2.
// NETTYPE is connectivity sensitive: changing it makes the instance a root of changes, whose
// tree is rebuilt.
inline char const* const DESIGN = R"(
model GEN_P primitive
  pin A P$3 Y

model HALF schematic
  pin X P$9 S
  inst I$5 prim GEN_P
  inst U2 prim GEN_P
  net N$3 X I$5.A
  net N1 S U2.Y

model HALF2 schematic
  pin X P$9 S
  inst I$5 prim GEN_P
  inst U2 prim GEN_P
  net N$3 X I$5.A
  net N1 S U2.Y

model TOP schematic
  inst I$12 prim GEN_P
  inst U1 prim GEN_P internal UX1
  inst H1 part HALF_P
  inst I$7 part HALF_P
  inst I$70 part HALF_P
  inst I$8[1] part HALF_P
  inst H10 model HALF
  inst U2 prim GEN_P
  net N$4 U1.Y H1.X
  prop I$7 NETTYPE string sig
  prop I$8[1] NETTYPE string sig
  prop H1 NETTYPE string sig
  prop U2 NETTYPE string sig

part HALF_P
  pin X P$9 S
  interface std
    entry HALF

part HALF_Q
  pin X P$9 S
  interface std
    entry HALF2

viewpoint board top TOP
  conn_sensitive NETTYPE

ba timing
)";

// A design of its own for a second distributor: it has no I$12.
inline char const* const OTHER = R"(
model BUF_P primitive
  pin A Y

model SIDE schematic
  inst I$1 prim BUF_P

viewpoint other top SIDE
)";

using Kind = long;
inline Kind const NET = Orvo_design_viewpoint::REF_NET;
inline Kind const PIN = Orvo_design_viewpoint::REF_PIN;
inline Kind const INST = Orvo_design_viewpoint::REF_INSTANCE;

using Tool = Chd_test_tool;

// The entries of an id as (leaf name, uid) pairs.
using Entries = std::vector<std::pair<std::string, Core_uuid>>;

inline Core_uuid placeholder() {
    return chd_passive_id_util::placeholder_uid();
}

inline Entries entries_of(Chd_passive_id const& id) {
    Entries out;
    Chd_uid_list const* list = id.uid_list();
    if (list == nullptr)
        return out;
    for (long i = 0; i < list->count(); ++i) {
        Chd_uid_item const* item = list->item(i);
        out.emplace_back(item->leafname().to_string(), item->old_uid());
    }
    return out;
}

class Passive_id_test : public Chd_session_test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chd_test::load_built(DESIGN, design));
        vpt = design.viewpoint;
        start("cd");
        tool = std::make_unique<Tool>();
    }
    void TearDown() override {
        end_change_and_release();
        design.clear();
        other.clear();
    }

    Orvo_design_cursor at(std::string const& path, Kind kind) { return cursor_in(vpt, path, kind); }
    std::unique_ptr<Chd_passive_id> id_of(std::string const& path, Kind kind) {
        Core_status status;
        auto id = std::make_unique<Chd_passive_id>(at(path, kind), status, chd__misc_heap);
        EXPECT_TRUE(status.ok());
        return id;
    }
    Core_uuid uid(char const* model) { return design.model(model)->uid(); }

    // Stores HALF_Q's content as a new version of HALF_P, whose interface then binds HALF2, and
    // applies it the way a model update does.
    void rebind_half(Core_status& status) {
        Core_uuid version =
            orvo_store_version_from(*design.part("HALF_P"), *design.part("HALF_Q"), status);
        ASSERT_FALSE(version.is_nil());
        vpt->add_stale_reference(design.part("HALF_P"));
        vpt->prepare_for_edits(status, false);
        vpt->apply_edits(status, true);
        ASSERT_TRUE(status.ok()) << status.code();
    }

    // Changes NETTYPE on every instance of paths in one operation.
    void change_nettype(std::vector<char const*> const& paths, Core_status& status) {
        tool->begin_change(status, 0, false);
        for (char const* path : paths)
            tool->change(at(path, INST), Orvo_prop::make_str("NETTYPE", "bus"), false,
                         Chd_client::CHD_CHANGE_PROP, status, false, false);
        tool->end_change(status);
    }

    // A second distributor on OTHER, built after the first and so the current one.
    void add_second() {
        Orvo_builder_options options;
        options.library = "/other";
        ASSERT_TRUE(chd_test::load_built(OTHER, other, options));
        vpt2 = other.viewpoint;
        obj2 = make_distributor(vpt2, "other", false);
    }

    Orvo_built_design design;
    Orvo_built_design other;
};

}  // namespace passive_id_test

#endif
