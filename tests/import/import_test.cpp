// Importing Yosys netlists: what a small synthesised design becomes in the design data layer.
#include <map>
#include <set>

#include "import_fixture.h"
#include "chd/pelk/pelk.h"

using namespace import_test;

namespace {

// Checks what imported netlists become in the design data: the tree and its counts, pins, nets,
// names and properties. Tests on this fixture run Yosys on the shared Verilog text in SetUp, then
// call import, which fills built, summary and status; at reads built.viewpoint and so must come
// after a successful import. The plain TEST cases import JSON written in the test and need no
// Yosys. The member order matters: built is destroyed before scope and store, so it lets go of its
// objects while their store still exists.
class Import_test : public ::testing::Test {
  protected:
    void SetUp() override {
        json = synthesise(small_v(), "top");
        // synthesise answers an empty string both when Yosys is absent and when it fails, so
        // either one skips. A skip in SetUp keeps the test body from running, where the empty text
        // would count as broken JSON.
        if (json.empty())
            GTEST_SKIP() << "Yosys is not available or failed";
    }

    // Clears the status, so a test can import more than once, and reports the error text itself.
    // It uses EXPECT and returns the result because ASSERT only works in functions returning void;
    // callers wrap the call in ASSERT_TRUE to stop.
    bool import(std::string const& text, Chd_import_options options = Chd_import_options()) {
        status.reset();
        bool ok = Chd_yosys_import::import_text(text, options, built, summary, status);
        EXPECT_TRUE(ok) << status.arg_text(0, 0) << ": " << status.arg_text(0, 1);
        return ok;
    }
    // The lookup's own status is dropped: a path that names nothing shows as a null cursor. The
    // kind is needed because one path can name both a net and a pin, as /m1/a[0] does.
    Orvo_design_cursor at(std::string const& path,
                          long kind = Orvo_design_viewpoint::REF_INSTANCE) {
        Core_status st;
        return built.viewpoint->hier_ref(Core_rstr(path), st, Orvo_design_cursor::NULL_DC, kind);
    }
    // Answers null for a null list as well as for an absent name, and str turns that null into a
    // marker text, so a missing property fails a comparison readably instead of crashing the test.
    static Orvo_prop const* prop(Orvo_prop_list const* list, char const* name) {
        return list ? list->find(Orvo_prop_name(name)) : nullptr;
    }
    void check_stored(Pelk_store& other);
    static std::string str(Orvo_prop const* p) {
        return p ? p->get_str_value().to_string() : std::string("<none>");
    }

    Pelk_store store;
    Pelk_store_scope scope{store};
    std::string json;
    Orvo_built_design built;
    Chd_import_summary summary;
    Core_status status;
};

// The counts of the summary are those of the design tree the layer elaborates.
TEST_F(Import_test, CountsHierarchyAndDepthMatchTheElaboratedTree) {
    ASSERT_TRUE(import(json));
    // top: m1, m2 (mid: u1, u2 (leaf: one $and), one $and, one $or), bb, lut.
    EXPECT_EQ(summary.top, "top");
    // Models count once however often they are used: 3 schematics and 4 primitives make 7, though
    // $and cells occur in both mid and leaf.
    EXPECT_EQ(summary.models, 7);  // top mid leaf, BBOX LUT4 $and $or
    EXPECT_EQ(summary.schematics, 3);
    EXPECT_EQ(summary.primitives, 4);
    EXPECT_EQ(summary.instances, 16u);
    // m1 and m2, plus u1 and u2 inside each of them: 2 + 2 * 2 = 6. The deepest paths have the
    // form /m1/u1/I$1, which gives the depth of 3.
    EXPECT_EQ(summary.hier_instances, 6u);
    EXPECT_EQ(summary.depth, 3);

    std::vector<Orvo_design_cursor> all;
    collect_instances(built.viewpoint->root_design_cursor(), all);
    EXPECT_EQ(all.size(), summary.instances);
    // count_nets visits positions, not models, so the nets of mid count twice, once under m1 and
    // once under m2; the summary must count the same way.
    EXPECT_EQ(static_cast<uint64_t>(count_nets(built.viewpoint->root_design_cursor())),
              summary.nets);
    long deepest = 0;
    for (auto const& c : all) deepest = std::max(deepest, c.link()->depth());
    EXPECT_EQ(deepest, summary.depth);

    EXPECT_TRUE(at("/m1/u1").is_hier_inst());
    EXPECT_TRUE(at("/m2/u2").is_hier_inst());
    EXPECT_FALSE(at("/bb").is_hier_inst());
    EXPECT_FALSE(at("/lut").is_hier_inst());
    EXPECT_TRUE(at("/nope").is_null());
    ASSERT_FALSE(built.model("BBOX").null());
    // Types are compared by the address of their descriptor. BBOX has a module in the netlist and
    // still becomes a primitive, like $and, which has none.
    EXPECT_EQ(built.model("BBOX")->type(), &Orvo_primitive_model__Pelk_type_rep);
    EXPECT_EQ(built.model("mid")->type(), &Orvo_schematic__Pelk_type_rep);
    EXPECT_EQ(built.model("$and")->type(), &Orvo_primitive_model__Pelk_type_rep);
}

TEST_F(Import_test, PinsAreBitsOfPortsWithTheirDirections) {
    ASSERT_TRUE(import(json));
    Orvo_valid_model__Ref mid = built.model("mid");
    ASSERT_FALSE(mid.null());
    std::vector<std::string> pins;
    for (long i = 0; i < mid->pins().count(); ++i) pins.push_back(mid->pins().name(i).to_string());
    EXPECT_EQ(pins, (std::vector<std::string>{"a[0]", "a[1]", "b", "y[0]", "y[1]", "z"}));
    std::map<std::string, std::string> dirs;
    for (long i = 0; i < mid->pins().count(); ++i)
        dirs[pins[i]] = str(prop(mid->pins().prop_list(i), "direction"));
    EXPECT_EQ(dirs["a[1]"], "input");
    EXPECT_EQ(dirs["b"], "input");
    EXPECT_EQ(dirs["y[0]"], "output");
    EXPECT_EQ(dirs["z"], "output");

    // A blackbox's pins come from its module, with directions; a cell type without a module
    // takes the ports its cells connect, as wide as the widest.
    Orvo_valid_model__Ref bb = built.model("BBOX");
    ASSERT_EQ(bb->pins().count(), 2);
    EXPECT_EQ(str(prop(bb->pins().prop_list(bb->pins().index_of(Core_rstr("o"))), "direction")),
              "output");
    Orvo_valid_model__Ref lut = built.model("LUT4");
    EXPECT_EQ(lut->pins().count(), 5);  // I[0..3], O
    EXPECT_GE(lut->pins().index_of(Core_rstr("I[3]")), 0);
    EXPECT_GE(lut->pins().index_of(Core_rstr("O")), 0);

    // Pins of instances by path, and a net and a pin of one name in one position.
    EXPECT_TRUE(at("/m1/u1/a[1]", Orvo_design_viewpoint::REF_PIN).is_extended());
    EXPECT_TRUE(at("/lut/I[2]", Orvo_design_viewpoint::REF_PIN).is_extended());
    EXPECT_TRUE(at("/m1/t[0]", Orvo_design_viewpoint::REF_NET).is_valid());
    EXPECT_TRUE(at("/m1/a[0]", Orvo_design_viewpoint::REF_NET).is_valid());
    EXPECT_TRUE(at("/m1/a[0]", Orvo_design_viewpoint::REF_PIN).is_extended());
}

TEST_F(Import_test, NetsConnectTheBitsTheyCarry) {
    ASSERT_TRUE(import(json));
    auto* mid = dynamic_cast<Orvo_schematic*>(built.model("mid").get());
    ASSERT_NE(mid, nullptr);
    Orvo_net__Ref t1 = mid->find_net(Core_rstr("t[1]"));
    ASSERT_FALSE(t1.null());
    std::set<std::pair<std::string, std::string>> conns;
    for (auto const& c : t1->conns()) conns.insert({c.inst, c.pin});
    EXPECT_TRUE(conns.count({"u1", "y[1]"}));
    EXPECT_TRUE(conns.count({"u2", "a[1]"}));
    Orvo_net__Ref a0 = mid->find_net(Core_rstr("a[0]"));
    ASSERT_FALSE(a0.null());
    bool to_port = false;
    // An empty instance name marks a connection to the module's own port, here pin a[0] of mid
    // itself.
    for (auto const& c : a0->conns()) to_port = to_port || (c.inst.empty() && c.pin == "a[0]");
    EXPECT_TRUE(to_port);
    // The source path holds the temporary directory and the process id, so only the file ending
    // and the colon after it are compared.
    EXPECT_NE(str(prop(&t1->prop_list(), "src")).find(".v:"), std::string::npos);
}

// Hidden cells and nets get the names the tools read as generated: I$k and N$bit.
TEST_F(Import_test, HiddenNamesBecomeGeneratedNames) {
    ASSERT_TRUE(import(json));
    auto* mid = dynamic_cast<Orvo_schematic*>(built.model("mid").get());
    ASSERT_NE(mid, nullptr);
    std::vector<std::string> insts, generated_nets;
    for (auto const& i : mid->insts()) insts.push_back(i->obj_name().to_string());
    // Numbering starts at 1 in each module: mid has I$1 and I$2, and the one cell of leaf is I$1
    // again, which the property test reaches as /m1/u1/I$1.
    EXPECT_EQ(insts, (std::vector<std::string>{"I$1", "I$2", "u1", "u2"}));
    for (auto const& n : mid->nets()) {
        std::string name = n->obj_name().to_string();
        if (name.rfind("N$", 0) == 0)
            generated_nets.push_back(name);
    }
    // (a[0] & b) has no name of its own.
    ASSERT_EQ(generated_nets.size(), 1u);
    // The number in N$bit is the one Yosys gave the bit, so the name is taken from the model
    // instead of being written into the test.
    Orvo_design_cursor hidden = at("/m2/" + generated_nets[0], Orvo_design_viewpoint::REF_NET);
    ASSERT_TRUE(hidden.is_valid());
    EXPECT_NE(str(prop(hidden.prop_list(), "src")).find(".v:"), std::string::npos);
    EXPECT_TRUE(at("/m2/I$1").is_valid());
    EXPECT_TRUE(built.model("mid")->pins().index_of(Core_rstr("N$1")) < 0);
}

TEST_F(Import_test, ParametersAndAttributesBecomeProperties) {
    ASSERT_TRUE(import(json));
    Orvo_prop_list const* lut = at("/lut").prop_list();
    ASSERT_NE(prop(lut, "INIT"), nullptr);
    // INIT comes as a string of binary digits and is stored as an integer, while MODE is not made
    // of binary digits and stays text.
    EXPECT_EQ(prop(lut, "INIT")->prop_type(), ORVO_PROP_INT);
    EXPECT_EQ(prop(lut, "INIT")->get_int_value(), 0xBEEF);
    EXPECT_EQ(str(prop(lut, "MODE")), "fast");
    EXPECT_NE(str(prop(lut, "src")).find(".v:"), std::string::npos);

    Orvo_prop_list const* u1 = at("/m1/u1").prop_list();
    EXPECT_EQ(str(prop(u1, "my_attr")), "first");
    ASSERT_NE(prop(u1, "weight"), nullptr);
    EXPECT_EQ(prop(u1, "weight")->get_int_value(), 3);
    // u1 and u2 share the model leaf, so this shows that an instance's attributes stay on the
    // instance and do not spread through the model.
    EXPECT_EQ(prop(at("/m1/u2").prop_list(), "my_attr"), nullptr);

    // $-cells keep their parameters; the module keeps its attributes.
    Orvo_prop const* width = prop(at("/m1/u1/I$1").prop_list(), "Y_WIDTH");
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->get_int_value(), 2);
    Orvo_prop const* top = prop(&built.model("top")->prop_list(), "top");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->get_int_value(), 1);
}

// How values are decoded, on a netlist written by hand.
TEST(Import_values, BitStringsPaddedStringsAndNumbers) {
    Pelk_store store;
    Pelk_store_scope scope{store};
    std::string text = R"({"modules": {"t": {"attributes": {"top": 1}, "cells": {"c": {
        "type": "CELL", "connections": {},
        "parameters": {"SMALL": "0101", "WIDE": "1000000000000000000000000000000000000000000000000000000000000000",
                       "XBITS": "01x1", "PADDED": "0110 ", "PADDED2": "  ", "TEXT": "hello",
                       "REAL": 1.5, "NUM": -7, "EMPTY": "", "HUGE": 18446744073709551615},
        "attributes": {"SMALL": "1111", "other": "00000000000000000000000000000000"}}}}}})";
    Chd_import_options options;
    Orvo_built_design built;
    Chd_import_summary summary;
    Core_status status;
    ASSERT_TRUE(Chd_yosys_import::import_text(text, options, built, summary, status))
        << status.arg_text(0, 0) << status.arg_text(0, 1);
    auto* t = dynamic_cast<Orvo_schematic*>(built.model("t").get());
    ASSERT_NE(t, nullptr);
    Orvo_prop_list const& p = t->find_inst(Core_rstr("c"))->prop_list();
    auto get = [&](char const* n) { return p.find(Orvo_prop_name(n)); };
    ASSERT_TRUE(get("SMALL") && get("WIDE") && get("XBITS") && get("PADDED") && get("TEXT") &&
                get("REAL") && get("NUM") && get("other") && get("PADDED2") && get("EMPTY"));
    EXPECT_EQ(get("SMALL")->get_int_value(), 5);  // the parameter, not the attribute
    // A 1 followed by 63 zeros is 2^63, one more than a signed 64-bit integer can hold, so all 64
    // digits are kept as text.
    EXPECT_EQ(get("WIDE")->get_str_value().to_string().size(), 64u);
    EXPECT_EQ(get("XBITS")->get_str_value().to_string(), "01x1");
    // Yosys appends a space to a string that could be mistaken for a bit string, and the import
    // takes one off: "0110 " becomes the text 0110, not the integer 6, and two spaces become one.
    EXPECT_EQ(get("PADDED")->get_str_value().to_string(), "0110");
    EXPECT_EQ(get("PADDED2")->get_str_value().to_string(), " ");
    EXPECT_EQ(get("TEXT")->get_str_value().to_string(), "hello");
    EXPECT_DOUBLE_EQ(get("REAL")->get_real_value(), 1.5);
    EXPECT_EQ(get("NUM")->get_int_value(), -7);
    EXPECT_EQ(get("other")->get_int_value(), 0);
    EXPECT_EQ(get("EMPTY")->get_str_value().to_string(), "");
    ASSERT_TRUE(get("HUGE"));
    EXPECT_EQ(get("HUGE")->get_str_value().to_string(), "18446744073709551615");
}

TEST_F(Import_test, TopByNameAndTheBuildIsStored) {
    Chd_import_options options;
    // Asks for mid although the netlist marks top. The tree then starts one level lower: u1, u2
    // and the two hidden cells of mid, plus one cell in each leaf, give 6 instances at a depth of
    // 2.
    options.top = "mid";
    options.library = "/lib";
    ASSERT_TRUE(import(json, options));
    EXPECT_EQ(summary.top, "mid");
    EXPECT_EQ(summary.instances, 6u);
    EXPECT_EQ(summary.depth, 2);
    EXPECT_EQ(built.viewpoint->top_model(), built.model("mid"));
    EXPECT_TRUE(store.backend().contains("/lib/models/leaf"));
    EXPECT_TRUE(store.backend().contains("/lib/models/$and"));
    EXPECT_TRUE(store.backend().contains("/lib/mid"));

    // What was stored opens again in another session, with its properties.
    Pelk_store other(store.shared_backend(), "reader");
    check_stored(other);
}

void Import_test::check_stored(Pelk_store& other) {
    Core_status st;
    Pelk_store_scope reading(other);
    Pelk_do__Ref leaf = other.open(Core_rstr("/lib/models/mid"), st);
    ASSERT_FALSE(leaf.null()) << st.arg_text(0, 0);
    auto* sch = dynamic_cast<Orvo_schematic*>(leaf.get());
    ASSERT_NE(sch, nullptr);
    // The model opened is mid, so these are u1, u2, I$1 and I$2.
    EXPECT_EQ(sch->insts().size(), 4u);
    EXPECT_EQ(str(prop(&sch->find_inst(Core_rstr("u1"))->prop_list(), "my_attr")), "first");
}

// Names as Yosys may write them after flattening or from escaped identifiers.
TEST(Import_names, DotsAndBracketsStaySlashesBecomeUnderscores) {
    Pelk_store store;
    Pelk_store_scope scope{store};
    std::string text = R"({"modules": {"t": {"attributes": {"top": "1"},
        "ports": {"p": {"direction": "inout", "bits": [2, 3], "offset": 4, "upto": 1}},
        "cells": {"u1.sub.x": {"type": "BUF", "connections": {"A": [2], "Y": [3]}},
                  "a/b": {"type": "BUF", "connections": {"A": [3], "Y": ["1"]}}},
        "netnames": {"u1.w": {"hide_name": 0, "bits": [3], "attributes": {"keep": 1}}}}}})";
    Orvo_built_design built;
    Chd_import_summary summary;
    Core_status status;
    ASSERT_TRUE(Chd_yosys_import::import_text(text, Chd_import_options(), built, summary, status))
        << status.arg_text(0, 0) << status.arg_text(0, 1);
    Core_status st;
    auto ref = [&](char const* path, long kind) {
        return built.viewpoint->hier_ref(Core_rstr(path), st, Orvo_design_cursor::NULL_DC, kind);
    };
    // A dot is an ordinary character in a name, so this is one cell at the top and not a path of
    // three levels.
    EXPECT_TRUE(ref("/u1.sub.x", Orvo_design_viewpoint::REF_INSTANCE).is_valid());
    // The slash separates levels in a path, so a/b is stored as a_b; two cells named a/b and a_b
    // in one module would collide.
    EXPECT_TRUE(ref("/a_b", Orvo_design_viewpoint::REF_INSTANCE).is_valid());
    Orvo_design_cursor w = ref("/u1.w", Orvo_design_viewpoint::REF_NET);
    ASSERT_TRUE(w.is_valid());
    ASSERT_NE(w.prop_list()->find(Orvo_prop_name("keep")), nullptr);
    EXPECT_TRUE(ref("/1'b1", Orvo_design_viewpoint::REF_NET).is_valid());
    // An upto bus of offset 4: bit 0 is index 5.
    Orvo_valid_model__Ref t = built.model("t");
    // For an upto port the index is offset + width - 1 - i, so bit 0 gives 4 + 2 - 1 - 0 = 5 and
    // bit 1 gives 4 + 2 - 1 - 1 = 4.
    EXPECT_EQ(t->pins().name(0).to_string(), "p[5]");
    EXPECT_EQ(t->pins().name(1).to_string(), "p[4]");
    EXPECT_EQ(summary.nets, 3u);  // N$2, u1.w, 1'b1
}

// A library cell (a whitebox here: its contents are not elaborated) is a primitive; its bus keeps
// its own indexes on the primitive model and on its cells' connections.
TEST(Import_names, BlackboxBusesKeepTheirOffsets) {
    Pelk_store store;
    Pelk_store_scope scope{store};
    std::string text = R"({"modules": {
        "BB": {"attributes": {"whitebox": 1},
               "ports": {"d": {"direction": "input", "bits": [2, 3], "offset": 4}},
               "cells": {"inside": {"type": "X"}}},
        "t": {"attributes": {"top": 1}, "cells": {"b": {"type": "BB", "connections": {"d": [5, "0"]}}},
              "netnames": {"n": {"hide_name": 0, "bits": [5]}}}}})";
    Orvo_built_design built;
    Chd_import_summary summary;
    Core_status status;
    ASSERT_TRUE(Chd_yosys_import::import_text(text, Chd_import_options(), built, summary, status))
        << status.arg_text(0, 0) << status.arg_text(0, 1);
    Orvo_valid_model__Ref bb = built.model("BB");
    EXPECT_EQ(bb->type(), &Orvo_primitive_model__Pelk_type_rep);
    EXPECT_EQ(summary.instances, 1u);
    ASSERT_EQ(bb->pins().count(), 2);
    EXPECT_EQ(bb->pins().name(0).to_string(), "d[4]");
    EXPECT_EQ(bb->pins().name(1).to_string(), "d[5]");
    auto* t = dynamic_cast<Orvo_schematic*>(built.model("t").get());
    Orvo_net__Ref n = t->find_net(Core_rstr("n")), zero = t->find_net(Core_rstr("1'b0"));
    ASSERT_FALSE(n.null());
    ASSERT_FALSE(zero.null());
    ASSERT_EQ(n->conns().size(), 1u);
    // The position in the connection list decides the pin: bit 5 comes first and lands on d[4],
    // the constant comes second and lands on d[5]. The bit number and the pin index are unrelated.
    EXPECT_EQ(n->conns()[0].pin, "d[4]");
    ASSERT_EQ(zero->conns().size(), 1u);
    EXPECT_EQ(zero->conns()[0].pin, "d[5]");
}

}  // namespace
