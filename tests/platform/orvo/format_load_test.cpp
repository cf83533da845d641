// Loading descriptions into design objects: what a load builds, and that a failed load (bad
// text, a refused object, a failing write) leaves the object store as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chd/core/core_fault.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk_store.h"

namespace {

char const* const k_design = R"(
model INV_P primitive
  pin A Y
  prop . TECH string cmos
model BEH model
  pin X
model VAL valid

model HALF schematic
  pin X S
  inst I1 part NAND2
  inst I$5 part NAND2 check_context
  inst U1 prim INV_P
  net N1 X I1.A I$5.A
  net N$3 I1.Y U1.A
  prop I1 DELAY real 1.5
  prop I$5 DELAY real 1.5 fixed
  prop N1 WIDTH int7 4
  prop U1.A CAP real 0.25
  prop X DIR string in

model TOP schematic
  inst H1 part HALF_P
  inst H2 part HALF_P interface fast
  inst B1 model BEH
  net CARRY H1.S H2.X

symbol nand2_sym

part NAND2
  pin A B Y
  symbol nand2_sym
  interface std
    entry INV_P
    entry VAL model
  prop . VENDOR string acme
  prop Y LOAD int 3

part HALF_P
  pin X S
  interface std
    entry HALF
  interface fast
    entry HALF
    superseded_by std

viewpoint board top TOP
  primitive TECH string cmos
  primitive_exception TECH ext100 ttl fixed
  param VDD real 3.3
  conn_sensitive NETTYPE
  sld SLD_NAME

ba timing file /work/annot
  annot /H1/I1 DELAY real 2.25
  annot /H2/N$3 NOTE ext4000 "<deleted>" fixed
ba layout
  annot /H1 X int 1
ba spare detached
)";

long line_of(std::string const& text, std::string const& needle) {
    size_t at = text.find(needle);
    return 1 + static_cast<long>(std::count(text.begin(), text.begin() + at, '\n'));
}

// Gives each test an empty store and its own fault scope. The sld names live outside the store, so
// they are cleared separately. Tests keep their designs in locals, which are released before
// scope_ and store_ are destroyed.
class FormatLoad : public ::testing::Test {
  protected:
    void SetUp() override { Orvo::clear_sld_props(); }
    void TearDown() override { Orvo::clear_sld_props(); }

    // Shows what the backend holds, which is separate from object_count: that one tells how many
    // objects are live.
    std::vector<std::string> stored_paths() const { return store_.backend().paths(); }

    Core_fault_scope faults_;
    Pelk_store store_;
    Pelk_store_scope scope_{store_};
};

TEST_F(FormatLoad, BuildsEveryDescribedObject) {
    Orvo_built_design d;
    Core_status status;
    ASSERT_TRUE(Orvo_builder().load(k_design, d, status)) << status.arg_text(0, 1);
    ASSERT_FALSE(status.holds_error());

    // Models by kind.
    struct Kind {
        char const* name;
        Pelk_type_rep const* type;
    };
    Kind const kinds[] = {{"INV_P", &Orvo_primitive_model__Pelk_type_rep},
                          {"BEH", &Orvo_model__Pelk_type_rep},
                          {"VAL", &Orvo_valid_model__Pelk_type_rep},
                          {"HALF", &Orvo_schematic__Pelk_type_rep},
                          {"TOP", &Orvo_schematic__Pelk_type_rep}};
    // Types are compared by the address of their type rep, so a model of a related type would not
    // pass for the expected one.
    for (auto const& k : kinds) {
        SCOPED_TRACE(k.name);
        Orvo_valid_model__Ref m = d.model(k.name);
        ASSERT_FALSE(m.null());
        EXPECT_EQ(m->type(), k.type);
        EXPECT_EQ(m->do_pathname().to_string(), std::string("/design/models/") + k.name);
    }
    EXPECT_EQ(d.model("INV_P")->prop_list().find("TECH")->get_str_value().to_string(), "cmos");

    // A schematic's instances, nets, pins and properties.
    auto* half = dynamic_cast<Orvo_schematic*>(d.model("HALF").get());
    ASSERT_NE(half, nullptr);
    ASSERT_EQ(half->insts().size(), 3u);
    ASSERT_EQ(half->nets().size(), 2u);
    Orvo_inst__Ref i5 = half->find_inst("I$5");
    ASSERT_FALSE(i5.null());
    EXPECT_EQ(i5->type(), &Orvo_inst_by_ref__Pelk_type_rep);
    EXPECT_TRUE(i5->check_context());
    // I$5 and I1 use the same part and the same DELAY of 1.5; the mark in the description is what
    // sets them apart.
    EXPECT_TRUE(i5->prop_list().fixed("DELAY"));
    EXPECT_FALSE(half->find_inst("I1")->prop_list().fixed("DELAY"));
    EXPECT_EQ(i5->pins().count(), 3);  // the part's pins
    Orvo_inst__Ref u1 = half->find_inst("U1");
    EXPECT_EQ(u1->type(), &Orvo_prim_inst__Pelk_type_rep);
    // "prop U1.A" names a pin, so the value lies in the property list kept at that pin's index and
    // not among U1's own properties. The index is checked for a negative result before it is used.
    long a = u1->pins().index_of("A");
    ASSERT_GE(a, 0);
    EXPECT_DOUBLE_EQ(u1->pins().prop_list(a)->find("CAP")->get_real_value(), 0.25);
    Orvo_prop const* width = half->find_net("N1")->prop_list().find("WIDTH");
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->prop_type(), ORVO_PROP_INT7);
    EXPECT_EQ(width->get_int_value(), 4);
    // "net N1 X I1.A I$5.A" gives three connections in the order of the text. The bare X is a pin
    // of the schematic itself and has an empty inst; I$5.A is split at the dot.
    ASSERT_EQ(half->find_net("N1")->conns().size(), 3u);
    EXPECT_EQ(half->find_net("N1")->conns()[0].inst, "");
    EXPECT_EQ(half->find_net("N1")->conns()[2].inst, "I$5");
    EXPECT_EQ(half->pins().prop_list(half->pins().index_of("X"))->find("DIR")->get_str_value(),
              Core_rstr("in"));
    auto* top = dynamic_cast<Orvo_schematic*>(d.model("TOP").get());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->find_inst("B1")->type(), &Orvo_model_inst__Pelk_type_rep);

    // Parts, interfaces, entries, superseding interfaces and the symbol.
    Orvo_part__Ref nand = d.part("NAND2");
    ASSERT_FALSE(nand.null());
    EXPECT_EQ(nand->symbol()->type(), &Orvo_symbol__Pelk_type_rep);
    EXPECT_STREQ(nand->symbol()->type()->name(), "qel_symbol");
    EXPECT_EQ(nand->prop_list().find("VENDOR")->get_str_value(), Core_rstr("acme"));
    EXPECT_EQ(nand->pins().prop_list(nand->pins().index_of("Y"))->find("LOAD")->get_int_value(), 3);
    Orvo_part_interface const* std_itf = nand->find_interface("std");
    ASSERT_NE(std_itf, nullptr);
    ASSERT_EQ(std_itf->model_entry_count(), 2);
    EXPECT_EQ(std_itf->model_entry(0).model(), d.model("INV_P"));
    // Without a type word, as for INV_P, the entry takes the type of its model. "entry VAL model"
    // states one, so the entry says Orvo_model although VAL itself was built as Orvo_valid_model.
    EXPECT_EQ(std_itf->model_entry(0).type(), &Orvo_primitive_model__Pelk_type_rep);
    EXPECT_EQ(std_itf->model_entry(1).type(), &Orvo_model__Pelk_type_rep);  // as given
    Orvo_part__Ref hp = d.part("HALF_P");
    Orvo_part_interface const* fast = hp->find_interface("fast");
    ASSERT_NE(fast, nullptr);
    // fast resolves to the interface it names as its successor; std names none and resolves to
    // itself, so the result is not null for an interface that is still in force.
    EXPECT_EQ(fast->superseding_interface(), hp->find_interface("std"));
    EXPECT_EQ(hp->find_interface("std")->superseding_interface(), hp->find_interface("std"));

    // The viewpoint.
    ASSERT_FALSE(d.viewpoint.null());
    Orvo_design_viewpoint& vpt = *d.viewpoint;
    EXPECT_EQ(vpt.top_model(), d.model("TOP"));
    // TECH stands in the primitive list and in the exception list with different values, so the
    // two lists must be kept apart.
    EXPECT_EQ(vpt.primitive_list().find("TECH")->get_str_value(), Core_rstr("cmos"));
    EXPECT_EQ(vpt.primitive_exception_list().find("TECH")->prop_type(), ORVO_PROP_EXT_100);
    EXPECT_TRUE(vpt.primitive_exception_list().fixed("TECH"));
    EXPECT_DOUBLE_EQ(vpt.global_params().find("VDD")->get_real_value(), 3.3);
    EXPECT_TRUE(vpt.connectivity_sensitive_prop(Core_rstr("NETTYPE")));
    EXPECT_FALSE(vpt.connectivity_sensitive_prop(Core_rstr("WIDTH")));
    EXPECT_TRUE(Orvo::is_sld_prop("SLD_NAME"));
    EXPECT_FALSE(vpt.root_design_cursor().is_null());

    // Managers: attached in description order with write access, the detached one only built.
    ASSERT_EQ(d.ba_mgrs.size(), 3u);
    ASSERT_EQ(vpt.ba_mgr_count(), 2);
    EXPECT_EQ(vpt.ba_mgr(0), d.ba_mgr("timing"));
    EXPECT_EQ(vpt.ba_mgr(1), d.ba_mgr("layout"));
    EXPECT_EQ(vpt.ba_mgr_index(d.ba_mgr("spare")), -1);
    EXPECT_EQ(vpt.ba_write_flag(0), Orvo_design_viewpoint::BA_WRITE);
    // timing names a directory after "file" and is stored there under its own name; layout names
    // none and goes to the ba directory of the library, which is /design when the options say
    // nothing else.
    EXPECT_EQ(d.ba_mgr("timing")->do_pathname().to_string(), "/work/annot/timing");
    EXPECT_EQ(d.ba_mgr("layout")->do_pathname().to_string(), "/design/ba/layout");
    Orvo_prop const* note = d.ba_mgr("timing")->find_prop("/H2/N$3", "NOTE");
    ASSERT_NE(note, nullptr);
    // The extended type with the deleted text comes back as a type of its own, so prop_type tells
    // a deletion without a text comparison.
    EXPECT_EQ(note->prop_type(), ORVO_PROP_DELETED);
    EXPECT_TRUE(d.ba_mgr("timing")->prop_list("/H2/N$3")->fixed("NOTE"));
    EXPECT_TRUE(d.ba_mgr("spare")->ba_file_empty());

    // Every object was written: its stored version is the one in memory.
    std::vector<Pelk_idable*> written = {d.model("HALF").get(), d.part("NAND2").get(),
                                         nand->symbol().get(), d.ba_mgr("timing").get(),
                                         d.viewpoint.get()};
    for (Pelk_idable* o : written) {
        SCOPED_TRACE(o->do_pathname().to_string());
        Core_uuid stored(false);
        Pelk_do::do_current_sequence_number(o, status, stored, nullptr, nullptr);
        ASSERT_FALSE(status.holds_error());
        // The comparison below would also hold if both versions were nil, so the one in memory is
        // checked first.
        EXPECT_FALSE(o->version().is_nil());
        EXPECT_EQ(stored, o->version());
    }
}

TEST_F(FormatLoad, OneCallLoadGivesTheViewpoint) {
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(k_design, status);
    ASSERT_FALSE(vpt.null());
    EXPECT_FALSE(status.holds_error());
    // The viewpoint alone keeps what it uses alive.
    EXPECT_EQ(vpt->ba_mgr_count(), 2);
    EXPECT_EQ(vpt->top_model()->name().to_string(), "TOP");
}

TEST_F(FormatLoad, BadTextReportsEveryErrorAndBuildsNothing) {
    std::vector<std::string> before = stored_paths();
    long objects = store_.object_count();
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(
        "model TOP schematic\n"
        "  inst I1 part NOPE\n"
        "  prop . W int many\n"
        "viewpoint v top TOP\n",
        status);
    EXPECT_TRUE(vpt.null());
    ASSERT_EQ(status.count(), 2);
    // Pushed in line order: the last error is on top.
    EXPECT_EQ(status.code(0), ORVO_TEXT_ERROR);
    EXPECT_EQ(status.arg_long(0, 0), 3);
    EXPECT_NE(status.arg_text(0, 1).find("invalid integer value"), std::string::npos);
    EXPECT_EQ(status.code(1), ORVO_TEXT_ERROR);
    EXPECT_EQ(status.arg_long(1, 0), 2);
    EXPECT_NE(status.arg_text(1, 1).find("unknown part \"NOPE\""), std::string::npos);
    EXPECT_EQ(stored_paths(), before);
    EXPECT_EQ(store_.object_count(), objects);

    Core_status none;
    EXPECT_TRUE(Orvo_design_text::load("model A schematic\n", none).null());
    ASSERT_EQ(none.count(), 1);
    // A missing viewpoint belongs to no line, so the error carries 0, while real lines count from
    // 1.
    EXPECT_EQ(none.arg_long(0, 0), 0);
    EXPECT_EQ(none.arg_text(0, 1), "the description has no viewpoint");
}

TEST_F(FormatLoad, AClashWithLiveObjectsIsRefusedAndAnotherLibraryIsFine) {
    Orvo_built_design first;
    Core_status status;
    ASSERT_TRUE(Orvo_builder().load(k_design, first, status));
    Core_uuid half_version = first.model("HALF")->version();

    Orvo_built_design second;
    // first still holds its objects, so the default library paths are occupied and the same text
    // cannot be built there again.
    EXPECT_FALSE(Orvo_builder().load(k_design, second, status));
    EXPECT_EQ(status.code(), ORVO_TEXT_ERROR);
    EXPECT_NE(status.arg_text(0, 1).find("already lives at /design/"), std::string::npos);
    EXPECT_TRUE(second.viewpoint.null());
    EXPECT_TRUE(second.models.empty());
    // The first design's stored versions were not touched.
    Core_status st;
    Core_uuid stored(false);
    Pelk_do::do_current_sequence_number(first.model("HALF").get(), st, stored, nullptr, nullptr);
    EXPECT_EQ(stored, half_version);

    Orvo_builder_options other;
    other.library = "/second";
    Core_status ok;
    Orvo_built_design third;
    // The managers with a file location would clash too; drop them for this build.
    std::string text = k_design;
    // Cuts from the first manager on, so layout and spare go as well. What remains ends with the
    // viewpoint block and is still a complete design.
    text = text.substr(0, text.find("ba timing"));
    ASSERT_TRUE(Orvo_builder(other).load(text, third, ok));
    EXPECT_EQ(third.model("HALF")->do_pathname().to_string(), "/second/models/HALF");
}

// A write that fails at any point of the build leaves the store exactly as it was, including
// entries that existed at those paths before.
TEST_F(FormatLoad, AFailingWriteLeavesTheStoreAsItWas) {
    char const* const text =
        "model P primitive\n"
        "model TOP schematic\n"
        "  inst U1 prim P\n"
        "viewpoint v top TOP\n"
        "ba notes\n"
        "  annot /U1 W int 1\n";
    // An entry stored before at a path the build writes, by an object that is gone since.
    Core_status status;
    {
        // The block releases this object before the loads begin: while live it would be refused as
        // a clash and no write would be tried. Its stored entry remains for the builds to
        // overwrite.
        Orvo_valid_model__Ref old(new Orvo_primitive_model("/design/models/P"));
        old->prop_list().set_orvo_prop(Orvo_prop::make_int("OLD", 1));
        old->write(status);
        ASSERT_FALSE(status.holds_error());
    }
    // Version and content are kept because the list of paths would look the same if a failed build
    // had replaced the entry without putting the old one back.
    Pelk_entry before_p;
    ASSERT_TRUE(store_.backend().get("/design/models/P", before_p));
    std::vector<std::string> before = stored_paths();

    // Must equal the number of pelk.write calls in a full load of this text. The loop fails each
    // in turn: at nth 4, three writes have succeeded and must be undone. A larger count would arm
    // a fault that does not fire, and the fired check would fail.
    int const writes = 4;  // two models, the manager, the viewpoint
    for (int nth = 1; nth <= writes; ++nth) {
        SCOPED_TRACE(nth);
        // Drops the last round's fault and its count, so that fired below speaks for this round
        // alone.
        Core_fault::reset();
        ASSERT_TRUE(Core_fault::arm("pelk.write", nth, 0x7B01FFF0, false));
        Core_status st;
        Orvo_built_design d;
        EXPECT_FALSE(Orvo_builder().load(text, d, st));
        EXPECT_EQ(Core_fault::fired("pelk.write"), 1);
        // The loader's own error is on top and the code of the failed write stays beneath it, so
        // code reads the first and contains finds the second.
        EXPECT_EQ(st.code(), ORVO_TEXT_ERROR);
        EXPECT_TRUE(st.contains(0x7B01FFF0));
        EXPECT_TRUE(d.viewpoint.null());
        EXPECT_EQ(stored_paths(), before);
        Pelk_entry now;
        ASSERT_TRUE(store_.backend().get("/design/models/P", now));
        EXPECT_EQ(now.version, before_p.version);
        EXPECT_EQ(now.content, before_p.content);
    }
    Core_fault::reset();
    Core_status st;
    Orvo_built_design d;
    // With the fault gone the same text loads, which it could not do if a failed round had left a
    // live object at one of the paths.
    EXPECT_TRUE(Orvo_builder().load(text, d, st));
}

TEST_F(FormatLoad, ARefusedAttachmentLeavesNothing) {
    std::vector<std::string> before = stored_paths();
    // The second attachment is layout's, since timing comes first and spare is detached. One
    // manager is therefore already attached when the refusal comes, and that has to be undone as
    // well.
    ASSERT_TRUE(Core_fault::arm("orvo.add_ba", 2, 0x7C01FFF1, false));
    Core_status status;
    Orvo_built_design d;
    EXPECT_FALSE(Orvo_builder().load(k_design, d, status));
    EXPECT_TRUE(status.contains(0x7C01FFF1));
    EXPECT_EQ(status.code(), ORVO_TEXT_ERROR);
    EXPECT_EQ(status.arg_long(0, 0), line_of(k_design, "ba layout"));
    EXPECT_TRUE(d.ba_mgrs.empty());
    EXPECT_EQ(stored_paths(), before);
    // The sld name is not store content, so the comparison of paths cannot show whether the failed
    // load left it behind.
    EXPECT_FALSE(Orvo::is_sld_prop("SLD_NAME"));
}

TEST_F(FormatLoad, LoadFromAFile) {
    Core_status status;
    EXPECT_TRUE(Orvo_design_text::load_file("/nonexistent/dir/x.dsn", status).null());
    // A file that cannot be read has its own code and carries the path, unlike errors in the text,
    // which carry a line.
    EXPECT_EQ(status.code(), ORVO_TEXT_FILE_ERROR);
    EXPECT_EQ(status.arg_text(0, 0), "/nonexistent/dir/x.dsn");

    std::string path = ::testing::TempDir() + "format_load_test.dsn";
    {
        // The block closes the stream, and so flushes it, before the loader opens the file. Binary
        // mode keeps the newlines as they are.
        std::ofstream out(path, std::ios::binary);
        out << k_design;
    }
    Core_status ok;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load_file(path, ok);
    EXPECT_FALSE(vpt.null());
    EXPECT_FALSE(ok.holds_error());
    std::remove(path.c_str());
}

// Mangled descriptions (lines dropped, repeated, swapped or with a byte changed) either load
// completely or leave their fresh session without a stored or live object.
// Large valid designs: each would crash or take minutes if a step recursed per level, searched
// names linearly or elaborated the whole tree.
TEST_F(FormatLoad, LargeDesignsLoadUseAndRelease) {
    struct Case {
        char const* what;
        std::string text;
        char const* path;  // an instance looked up after the load
    };
    // 25 000 levels, one instance each (a release recursing per level overflowed the stack at
    // 16 000; the object layer's own test releases 100 000).
    std::string deep;
    long const levels = 25000;
    // Model M0 holds an instance of M1, and so on down to M24999, which holds none. Each net ties
    // the model's pin X to the X of its instance.
    for (long i = 0; i < levels; ++i) {
        deep += "model M" + std::to_string(i) + " schematic\n  pin X\n";
        if (i + 1 < levels)
            deep += "  inst I model M" + std::to_string(i + 1) + "\n  net N X I.X\n";
    }
    deep += "viewpoint v top M0\n";
    std::string wide = "model INV primitive\n  pin A Y\nmodel TOP schematic\n";  // 100 000 wide
    // Every tenth instance drives its successor, such as U0.Y to U1.A, so the text has 100 000
    // instances and 10 000 nets.
    for (long i = 0; i < 100000; ++i) {
        std::string const n = std::to_string(i);
        wide += "  inst U" + n + " prim INV\n";
        if (i % 10 == 0)
            wide += "  net N" + n + " U" + n + ".Y U" + std::to_string(i + 1 < 100000 ? i + 1 : 0) +
                    ".A\n";
    }
    // 4e-320 is below the smallest normal double, about 2.2e-308, so the load has to accept a
    // subnormal value. The property names the last instance, which makes the name lookup reach the
    // far end.
    wide += "  prop U99999.A CAP real 4e-320\nviewpoint v top TOP\n";
    std::string doubling = "model LEAF primitive\n  pin A\n";  // 2^60 positions if elaborated
    // Each model places the next one twice, so 60 short models describe 2, 4, 8 and so on up to
    // 2^60 leaf positions. The last, L59, places the primitive LEAF.
    for (int i = 0; i < 60; ++i) {
        std::string const next = i + 1 < 60 ? "L" + std::to_string(i + 1) : "LEAF";
        char const* kind = i + 1 < 60 ? "model" : "prim";
        doubling += "model L" + std::to_string(i) + " schematic\n  inst A " + kind + " " + next +
                    "\n  inst B " + kind + " " + next + "\n";
    }
    doubling += "viewpoint v top L0\n";
    std::string doubling_path;
    // Alternates between the two instances of each level and ends at a LEAF after 60 steps.
    for (int i = 0; i < 60; ++i) doubling_path += i % 2 ? "/B" : "/A";
    std::string deep_path;
    // The lookup goes 200 levels down; the full depth is exercised by the load and the release.
    for (int i = 0; i < 200; ++i) deep_path += "/I";
    Case const cases[] = {
        {"25 000 levels", deep, deep_path.c_str()},
        {"100 000 instances in one schematic", wide, "/U99999"},
        {"60 levels of two instances each", doubling, doubling_path.c_str()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Core_status st;
            Orvo_built_design built;
            Orvo_builder_options options;
            options.write = false;
            ASSERT_TRUE(Orvo_builder(options).load(c.text, built, st)) << st.arg_text(0, 1);
            Orvo_design_viewpoint__Ref vpt = built.viewpoint;
            // From here the viewpoint reference has to keep the design alive by itself, and the
            // lookup runs on that. The end of the block then releases all levels.
            built.clear();
            Orvo_design_cursor found = vpt->hier_ref(c.path, st, Orvo_design_cursor::NULL_DC, 2);
            EXPECT_TRUE(found.is_valid()) << std::hex << st.code();
        }
        // Everything was released, without recursion through the levels.
        EXPECT_EQ(store_.object_count(), 0);
    }
}

TEST_F(FormatLoad, SupersedingChainsUpToTheLimitBindAndLongerOnesAreRefused) {
    int const most = Orvo_part_interface::MAX_SUPERSEDING;
    // Describes a part with interfaces i0 up to i<links>, each superseded by the next: 2 links
    // give i0, i1, i2. Only the last offers the schematic S, the others the plain model L, so a
    // hierarchical instance proves that the chain was followed to its end.
    auto text = [](int links) {
        std::string t = "model S schematic\nmodel L model\nmodel TOP schematic\n  inst I part P\n"
                        "part P\n";
        for (int i = 0; i <= links; ++i) {
            t += "  interface i" + std::to_string(i) + "\n";
            t += i < links ? "    entry L\n    superseded_by i" + std::to_string(i + 1) + "\n"
                           : "    entry S\n";
        }
        return t + "viewpoint v top TOP\n";
    };
    Core_status st;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(text(most), st);
    ASSERT_FALSE(vpt.null()) << st.arg_text(0, 1);
    // The end of the chain is in force: the instance is hierarchical, bound to S.
    Orvo_design_cursor i = vpt->hier_ref("/I", st, Orvo_design_cursor::NULL_DC, 2);
    EXPECT_TRUE(i.is_hier_inst());
    vpt.reset();
    Core_status refused;
    EXPECT_TRUE(Orvo_design_text::load(text(most + 1), refused).null());
    EXPECT_NE(refused.arg_text(0, 1).find("is superseded through more than 64 interfaces"),
              std::string::npos)
        << refused.arg_text(0, 1);
    // Built without the text, the chain says why it binds to nothing.
    Orvo_part__Ref part(new Orvo_part(Core_rstr("/lib/CHAIN")));
    // With a limit of 64 this makes interfaces i0 to i65, joined by 65 links. From i1 there are 64
    // links to the end, just within the limit; from i0 there are 65, one too many.
    for (int k = 0; k <= most + 1; ++k) part->add_interface(Core_rstr("i" + std::to_string(k)));
    for (int k = 0; k <= most; ++k)
        part->interface_at(k)->set_superseding(part, Core_rstr("i" + std::to_string(k + 1)));
    Core_status chain;
    EXPECT_EQ(part->interface_at(1)->superseding_interface(chain), part->interface_at(most + 1));
    EXPECT_TRUE(chain.ok());
    // Past the limit the result is null and not the interface reached so far; the error names the
    // interface the search began at and the limit.
    EXPECT_EQ(part->interface_at(0)->superseding_interface(chain), nullptr);
    EXPECT_EQ(chain.code(), ORVO_CHAIN_TOO_LONG);
    EXPECT_EQ(chain.arg_text(0, 0), "i0");
    EXPECT_EQ(chain.arg_long(0, 1), most);
}

// Stands outside the fixture because each round needs a store of its own, and so has to clear the
// sld names itself at the end.
TEST(FormatLoadMangled, EitherAllOrNothing) {
    std::vector<std::string> lines;
    std::istringstream in(k_design);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The generator's sequence is fixed by the C++ standard, so the constant seed mangles the text
    // the same way on each run and a failing round can be repeated.
    std::mt19937 rng(4242);
    int loaded = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<std::string> v = lines;
        for (int k = 0; k < 3; ++k) {
            // A round drops three lines at most, so v does not run empty and the modulus stays
            // valid.
            size_t i = rng() % v.size();
            switch (rng() % 4) {
                case 0:
                    v.erase(v.begin() + static_cast<long>(i));
                    break;
                case 1:
                    // The copy goes in just before the line itself, so the line appears twice in a
                    // row.
                    v.insert(v.begin() + static_cast<long>(i), v[i]);
                    break;
                case 2:
                    std::swap(v[i], v[rng() % v.size()]);
                    break;
                default:
                    // An empty line has no byte to change and its size would be a zero modulus.
                    // The new byte lies in 0 to 127, so it may be a NUL, or a newline that splits
                    // the line in two.
                    if (!v[i].empty())
                        v[i][rng() % v[i].size()] = static_cast<char>(rng() % 128);
            }
        }
        std::string text;
        for (auto const& l : v) text += l + "\n";
        // A new store in each round keeps the default paths free and ties whatever is left over to
        // the text that caused it.
        Pelk_store session;
        Pelk_store_scope scope(session);
        Core_status status;
        {
            // The block ends d before the live objects are counted below. A round that loaded
            // skips those checks, as its store properly holds the written design.
            Orvo_built_design d;
            bool ok = Orvo_builder().load(text, d, status);
            // The return value and the status must agree: failure without an error is as wrong as
            // success with one.
            EXPECT_EQ(ok, !status.holds_error());
            if (ok) {
                ++loaded;
                continue;
            }
            EXPECT_TRUE(d.viewpoint.null());
            EXPECT_TRUE(d.models.empty());
        }
        EXPECT_TRUE(session.backend().paths().empty()) << text;
        EXPECT_EQ(session.object_count(), 0) << text;
    }
    // The bounds show that both branches ran: with 0 loads success was not tested, with 150
    // failure was not.
    EXPECT_GT(loaded, 0);  // some mangled texts are still good designs
    EXPECT_LT(loaded, 150);
    Orvo::clear_sld_props();
}

}  // namespace

namespace {

// What a built design holds, model by model: pins and properties, and for a schematic each
// instance's and net's name, properties and connections.
std::string outline(Orvo_built_design const& d) {
    // Pathnames and versions are left out, since they may differ between libraries although the
    // designs are equal.
    std::ostringstream o;
    for (auto const& [name, m] : d.models) {
        o << name << " pins " << m->pins().count() << " props " << m->prop_list().count() << "\n";
        // The cast gives null for a model that is no schematic; such a model has just its first
        // line in the outline.
        auto* sch = dynamic_cast<Orvo_schematic*>(m.get());
        if (!sch)
            continue;
        for (auto const& i : sch->insts())
            o << "  inst " << i->obj_name().to_string() << " props " << i->prop_list().count() << "\n";
        for (auto const& n : sch->nets()) {
            o << "  net " << n->obj_name().to_string() << " props " << n->prop_list().count();
            for (auto const& c : n->conns()) o << " " << c.inst << "." << c.pin;
            o << "\n";
        }
    }
    return o.str();
}

}  // namespace

// A description given away to the builder is freed as it goes, and builds what a kept one does.
TEST_F(FormatLoad, ADescriptionGivenAwayBuildsTheSame) {
    Orvo_design_desc desc;
    std::vector<Orvo_text_error> errors;
    ASSERT_TRUE(Orvo_design_text::parse(k_design, desc, errors));
    Pelk_store other;  // the managers' file locations are the same in every library
    Orvo_builder_options kept_options, given_options;
    kept_options.library = "/kept";
    given_options.library = "/given";
    given_options.store = &other;
    Orvo_built_design kept, given;
    Core_status status;
    // The build that keeps the description has to come first: it leaves desc whole for the second,
    // which moves from it.
    ASSERT_TRUE(Orvo_builder(kept_options).build(desc, kept, status)) << status.arg_text(0, 1);
    ASSERT_TRUE(Orvo_builder(given_options).build(std::move(desc), given, status))
        << status.arg_text(0, 1);
    EXPECT_EQ(outline(given), outline(kept));
    // Two empty outlines would also be equal. This asks for a line with a property, such as the
    // one for INV_P with its TECH.
    EXPECT_NE(outline(given).find("props 1"), std::string::npos);
    EXPECT_TRUE(desc.models.empty());
}

// A real property prints in the shortest text that reads back to the same value, and the design
// format reads that text back to the very same bits (the sign of zero included).
TEST_F(FormatLoad, RealTextsReadBackToTheSameBits) {
    struct Case {
        double value;
        char const* text;
    };
    // Rows sit at the edges of the number format: 0.1 + 0.2 needs 17 digits, 5e-324 is the
    // smallest subnormal and 1.7976931348623157e308 the largest finite double. Others pin down the
    // notation: 25e6 is written out but 1e15 takes an exponent, as does 1e-5 but not 1e-4.
    Case const cases[] = {
        {0.102, "0.102"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-300, "1e-300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-0.0, "-0"},
        {3.0, "3"},
        {-42.0, "-42"},
        {1e21, "1e+21"},
        {25e6, "25000000"},
        {1e15, "1e+15"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
    };
    std::string text = "model INV_P primitive\n  pin A Y\n\nmodel TOP schematic\n  inst U1 prim INV_P\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Core_sbuf buf;
        std::string const shown = Orvo_prop::make_real("X", cases[i].value).value_text(buf).str();
        EXPECT_EQ(shown, cases[i].text);
        // Each value gets a property of its own, X0 to X13, so one load reads them all back. The
        // text used is the one just printed, not the table's.
        text += "  prop U1 X" + std::to_string(i) + " real " + shown + "\n";
    }
    text += "\nviewpoint v top TOP\n";
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(text.c_str(), status);
    ASSERT_FALSE(vpt.null()) << status.code();
    Orvo_design_cursor const u1 =
        vpt->hier_ref("/U1", status, Orvo_design_cursor::NULL_DC, Orvo_design_viewpoint::REF_INSTANCE);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        Orvo_prop p(Orvo_prop_name(("X" + std::to_string(i)).c_str()));
        ASSERT_TRUE(u1.get_unevaluated_prop(p, false));
        double const back = p.get_real_value();
        // Bytes are compared because == treats -0.0 and 0.0 as equal and would let a lost sign
        // pass.
        EXPECT_EQ(std::memcmp(&back, &cases[i].value, sizeof back), 0);
    }
}
