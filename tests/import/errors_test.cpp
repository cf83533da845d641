// Netlists the importer refuses: each a coded error that says where, and nothing left behind.
#include "import_fixture.h"
#include "chd/pelk/pelk.h"

#include <cstdio>

using namespace import_test;

namespace {

// Feeds the importer netlists it must refuse and checks the error code, the place named in the
// arguments, and that neither the outputs nor the store keep anything. The rows of CASES drive one
// parameterised test. The later tests need more than a row: a second import colliding with the
// first in one store, import from a file with its progress stages, malformed values that no step
// reads, and a large file compared with its text. Every import runs while a Pelk_store_scope over
// its store is alive, so the scope has to be declared first.
struct Error_case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores; GoogleTest refuses other names when it registers the suite.
    char const* name;
    char const* json;
    char const* top;  // the top asked for ("" none)
    bool require_modules;
    uint32_t code;
    char const* arg0;  // the first argument's text, "" when not checked
    char const* arg1;  // a text the second argument holds, "" when not checked
};

// A module "m" with the given inside, marked top.
#define TOP_MODULE(inside) "{\"modules\": {\"m\": {\"attributes\": {\"top\": \"1\"}, " inside "}}}"

// For broken JSON the first argument is a byte offset counted from 0: in StrayComma the text up to
// and including the first comma takes bytes 0 to 20, so the second comma is at 21. For a malformed
// netlist it is mostly the place in words, from the module down to the cell, port or property. A
// loop is reported from the module where it closes, not from the top: LongerLoop enters through t
// but names a. The number 1e999 is well-formed but beyond the largest double, about 1.8e308, and
// counts as bad JSON.
Error_case const CASES[] = {
    {"TruncatedDocument", R"({"modules": {"m": {)", "", false, CHD_IMPORT_BAD_JSON, "", ""},
    {"StrayComma", R"({"modules": {"m": [1,,2]}})", "", false, CHD_IMPORT_BAD_JSON, "21",
     "unexpected ','"},
    {"EmptyText", "", "", false, CHD_IMPORT_BAD_JSON, "0", ""},
    {"NotAnObject", "[1, 2]", "", false, CHD_IMPORT_BAD_NETLIST, "the document", "object"},
    {"NoModules", R"({"creator": "me"})", "", false, CHD_IMPORT_BAD_NETLIST, "the document",
     "modules"},
    {"NoTop", R"({"modules": {"a": {}, "b": {}}})", "", false, CHD_IMPORT_NO_TOP, "", ""},
    {"NoModuleAtAll", R"({"modules": {}})", "", false, CHD_IMPORT_NO_TOP, "", ""},
    {"TwoTops",
     R"({"modules": {"a": {"attributes": {"top": "00000000000000000000000000000001"}},
                     "b": {"attributes": {"top": 1}}}})",
     "", false, CHD_IMPORT_TWO_TOPS, "a", "b"},
    {"TopNamedNotDefined", R"({"modules": {"a": {}}})", "chip", false, CHD_IMPORT_UNKNOWN_MODULE,
     "chip", "top"},
    {"CellOfUndefinedModuleWhereRequired",
     TOP_MODULE(R"("cells": {"u1": {"type": "ADDER", "connections": {}}})"), "", true,
     CHD_IMPORT_UNKNOWN_MODULE, "ADDER", "cell \"u1\""},
    {"SelfInstantiation",
     R"({"modules": {"m": {"attributes": {"top": 1}, "cells": {"u": {"type": "m"}}}}})", "",
     false, CHD_IMPORT_RECURSIVE, "m", "m -> m"},
    {"LongerLoop",
     R"({"modules": {"t": {"attributes": {"top": 1}, "cells": {"u": {"type": "a"}}},
                     "a": {"cells": {"x": {"type": "b"}}}, "b": {"cells": {"y": {"type": "a"}}}}})",
     "", false, CHD_IMPORT_RECURSIVE, "a", "a -> b -> a"},
    {"LoopOutsideTheTop",
     R"({"modules": {"t": {"attributes": {"top": 1}}, "a": {"cells": {"x": {"type": "a"}}}}})",
     "", false, CHD_IMPORT_RECURSIVE, "a", "a -> a"},
    {"ModuleTwice", R"({"modules": {"m": {}, "m": {}}})", "", false, CHD_IMPORT_DUPLICATE, "m",
     "modules"},
    {"CellTwice",
     TOP_MODULE(R"("cells": {"u": {"type": "X"}, "u": {"type": "Y"}})"), "", false,
     CHD_IMPORT_DUPLICATE, "u", "modules/m/cells"},
    {"CellAndNetOfOneName",
     TOP_MODULE(R"("cells": {"u": {"type": "X", "connections": {"A": [2]}}},
                   "netnames": {"u": {"hide_name": 0, "bits": [2]}})"),
     "", false, CHD_IMPORT_DUPLICATE, "u", "cell \"u\""},
    {"TwoNetsOneName",
     TOP_MODULE(R"("netnames": {"x[0]": {"bits": [3]}, "x": {"bits": [2, 4]}})"), "", false,
     CHD_IMPORT_DUPLICATE, "x[0]", "net \"x\""},
    {"NamesDifferingOnlyInSlash",
     TOP_MODULE(R"("cells": {"a/b": {"type": "X"}, "a_b": {"type": "X"}})"), "", false,
     CHD_IMPORT_DUPLICATE, "a_b", "cell \"a_b\""},
    {"BitsNotAList",
     TOP_MODULE(R"("ports": {"p": {"direction": "input", "bits": 2}})"), "", false,
     CHD_IMPORT_BAD_NETLIST, "module \"m\", port \"p\"", "not a list"},
    {"NegativeBit",
     TOP_MODULE(R"("cells": {"u": {"type": "X", "connections": {"A": [-4]}}})"), "", false,
     CHD_IMPORT_BAD_NETLIST, "module \"m\", cell \"u\", port \"A\"", "negative"},
    {"UnknownConstant",
     TOP_MODULE(R"("cells": {"u": {"type": "X", "connections": {"A": ["q"]}}})"), "", false,
     CHD_IMPORT_BAD_NETLIST, "", "\"q\""},
    {"BadDirection", TOP_MODULE(R"("ports": {"p": {"direction": "sideways", "bits": [2]}})"),
     "", false, CHD_IMPORT_BAD_NETLIST, "module \"m\", port \"p\"", "sideways"},
    {"CellWithoutType", TOP_MODULE(R"("cells": {"u": {"connections": {}}})"), "", false,
     CHD_IMPORT_BAD_NETLIST, "module \"m\", cell \"u\"", "no type"},
    {"PortTheSubmoduleLacks",
     R"({"modules": {"t": {"attributes": {"top": 1},
                          "cells": {"u": {"type": "s", "connections": {"Q": [2]}}}},
                     "s": {"ports": {"A": {"direction": "input", "bits": [2]}}}}})",
     "", false, CHD_IMPORT_BAD_NETLIST, "module \"t\", cell \"u\", port \"Q\"", "no such port"},
    {"MoreBitsThanThePort",
     R"({"modules": {"t": {"attributes": {"top": 1},
                          "cells": {"u": {"type": "s", "connections": {"A": [2, 3]}}}},
                     "s": {"ports": {"A": {"direction": "input", "bits": [2]}}}}})",
     "", false, CHD_IMPORT_BAD_NETLIST, "", "more bits"},
    {"NulInAName", "{\"modules\": {\"m\\u0000x\": {\"attributes\": {\"top\": 1}}}}", "", false,
     CHD_IMPORT_BAD_NETLIST, "", "NUL"},
    {"NulInAValue",
     TOP_MODULE(R"("cells": {"u": {"type": "X", "attributes": {"src": "a\u0000b"}}})"), "",
     false, CHD_IMPORT_BAD_NETLIST, "", "NUL"},
    {"EmptyCellName", TOP_MODULE(R"("cells": {"": {"type": "X"}})"), "", false,
     CHD_IMPORT_BAD_NETLIST, "", "empty name"},
    {"ObjectAsValue", TOP_MODULE(R"("cells": {"u": {"type": "X", "parameters": {"P": {}}}})"),
     "", false, CHD_IMPORT_BAD_NETLIST, "", "neither a number nor a string"},
    {"NumberBeyondAReal",
     TOP_MODULE(R"("cells": {"u": {"type": "X", "parameters": {"P": 1e999}}})"), "", false,
     CHD_IMPORT_BAD_JSON, "", "overflow"},
    {"TopIsBlackbox", R"({"modules": {"m": {"attributes": {"top": 1, "blackbox": 1}}}})", "",
     false, CHD_IMPORT_BAD_NETLIST, "", "blackbox"},
    // A net named like a constant's net would be a second net of that name.
    {"ConstantNetNameTaken",
     TOP_MODULE(R"("cells": {"u": {"type": "X", "connections": {"A": ["0"], "B": [2]}}},
                   "netnames": {"1'b0": {"hide_name": 0, "bits": [2]}})"),
     "", false, CHD_IMPORT_DUPLICATE, "1'b0", "constant"},
    {"ConstantNameTakenByACell",
     TOP_MODULE(R"("cells": {"1'b1": {"type": "X", "connections": {"A": ["1"]}}})"), "", false,
     CHD_IMPORT_DUPLICATE, "1'b1", "constant"},
    // Past the few keys an object is checked for by list, and in a cell read apart.
    {"CellTwiceAmongMany",
     TOP_MODULE(R"("cells": {"c1": {"type": "X"}, "c2": {"type": "X"}, "c3": {"type": "X"},
                   "c4": {"type": "X"}, "c5": {"type": "X"}, "c6": {"type": "X"},
                   "c7": {"type": "X"}, "c8": {"type": "X"}, "c9": {"type": "X"},
                   "c10": {"type": "X"}, "c11": {"type": "X"}, "c12": {"type": "X"},
                   "c13": {"type": "X"}, "c14": {"type": "X"}, "c15": {"type": "X"},
                   "c16": {"type": "X"}, "c17": {"type": "X"}, "c3": {"type": "X"}})"),
     "", false, CHD_IMPORT_DUPLICATE, "c3", "modules/m/cells"},
    {"KeyTwiceInsideACell",
     TOP_MODULE(R"("cells": {"u": {"type": "X", "connections": {"A": [2], "A": [3]}}})"), "",
     false, CHD_IMPORT_DUPLICATE, "A", "modules/m/cells/u/connections"},
    // A cell's fault waits while the rest is read: broken JSON after it is what is reported.
    {"FaultyCellThenBrokenJson", R"({"modules": {"m": {"cells": {"u": {}}, "x": [1,,]}}})", "",
     false, CHD_IMPORT_BAD_JSON, "", "unexpected ','"},
    {"DirectionOfAPrimitiveCell",
     TOP_MODULE(R"("cells": {"u": {"type": "X", "port_directions": {"A": "up"}}})"), "", false,
     CHD_IMPORT_BAD_NETLIST, "module \"m\", cell \"u\", port \"A\"", "\"up\""},
    {"BitsOfANetName", TOP_MODULE(R"("netnames": {"w": {"bits": [2, "y"]}})"), "", false,
     CHD_IMPORT_BAD_NETLIST, "module \"m\", net \"w\"", "\"y\""},
    {"AttributeOfTheNetNameTaken",
     TOP_MODULE(R"("netnames": {"w": {"bits": [2], "attributes": {"src": [1]}}})"), "", false,
     CHD_IMPORT_BAD_NETLIST, "module \"m\", net \"w\", property \"src\"", "neither"},
    {"HugeOffset",
     TOP_MODULE(R"("ports": {"p": {"direction": "input", "bits": [2], "offset": 9223372036854775807}})"),
     "", false, CHD_IMPORT_BAD_NETLIST, "", "offset"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Error_case. Without it a failing row would be printed as the raw bytes of the struct, mostly
// pointer values.
void PrintTo(Error_case const& c, std::ostream* os) {
    *os << c.name;
}

class Import_errors : public ::testing::TestWithParam<Error_case> {};

TEST_P(Import_errors, CodedAtThePlaceAndNothingBuilt) {
    Error_case const& c = GetParam();
    // Declared before the scope so that it is destroyed after it. A new store for each row also
    // makes the checks for no paths and no objects below exact, with no earlier content to
    // subtract.
    Pelk_store store;
    Pelk_store_scope scope{store};
    Chd_import_options options;
    options.top = c.top;
    options.require_modules = c.require_modules;
    Orvo_built_design built;
    Chd_import_summary summary;
    Core_status status;
    EXPECT_FALSE(Chd_yosys_import::import_text(c.json, options, built, summary, status));
    // Exactly one entry: the refusal is not wrapped in a second error, unlike a failed build,
    // where a cause lies beneath at index 1. This is an ASSERT because the checks below read entry
    // 0.
    ASSERT_EQ(status.count(), 1) << status.arg_text(0, 0) << " / " << status.arg_text(0, 1);
    EXPECT_EQ(status.code(), c.code) << std::hex << status.code() << std::dec << " "
                                     << status.arg_text(0, 0) << " / " << status.arg_text(0, 1);
    // Reads the first character, which is the terminating zero for "". A row must therefore use ""
    // and not a null pointer for an argument it leaves unchecked.
    if (*c.arg0) {
        EXPECT_EQ(status.arg_text(0, 0), c.arg0);
    }
    if (*c.arg1) {
        EXPECT_NE(status.arg_text(0, 1).find(c.arg1), std::string::npos) << status.arg_text(0, 1);
    }
    // A refusal has to leave four things empty: the returned design, the stored paths, the
    // session's objects and the summary. Checking the design alone would miss a model that was
    // stored before the fault was met.
    EXPECT_TRUE(built.viewpoint.null());
    EXPECT_TRUE(built.models.empty());
    EXPECT_TRUE(store.backend().paths().empty());
    EXPECT_EQ(store.object_count(), 0);
    EXPECT_EQ(summary.instances, 0u);
}

INSTANTIATE_TEST_SUITE_P(Netlists, Import_errors, ::testing::ValuesIn(CASES),
                         [](auto const& info) { return std::string(info.param.name); });

// The builder refuses what the netlist itself does not show: a second import of one design into
// one session finds its paths taken. The first design stays whole, nothing of the second stays.
TEST(Import_build, FailedBuildLeavesTheStoreAsItWas) {
    Pelk_store store;
    Pelk_store_scope scope{store};
    std::string json = read_text(std::string(CHD_IMPORT_FIXTURES) + "/small.json");
    ASSERT_FALSE(json.empty());
    Orvo_built_design first, second;
    Chd_import_summary summary;
    Core_status status;
    ASSERT_TRUE(Chd_yosys_import::import_text(json, Chd_import_options(), first, summary, status));
    // Taken between the two imports: the first must already be in the store, and the second must
    // not yet have touched it.
    std::vector<std::string> paths = store.backend().paths();
    long objects = store.object_count();
    EXPECT_FALSE(Chd_yosys_import::import_text(json, Chd_import_options(), second, summary, status));
    EXPECT_EQ(status.code(), CHD_IMPORT_BUILD_FAILED);
    EXPECT_EQ(status.arg_text(0, 0), "top");
    EXPECT_EQ(status.code(1), ORVO_TEXT_ERROR);  // what the builder refused, beneath
    EXPECT_TRUE(second.viewpoint.null());
    EXPECT_EQ(store.backend().paths(), paths);
    // The objects of first are still held here, so the count must be neither higher, from
    // leftovers of the second import, nor lower.
    EXPECT_EQ(store.object_count(), objects);
    EXPECT_FALSE(first.viewpoint->root_design_cursor().is_null());
}

TEST(Import_file, UnreadableFileAndTheFixture) {
    Pelk_store store;
    Pelk_store_scope scope{store};
    Orvo_built_design built;
    Chd_import_summary summary;
    Core_status status;
    EXPECT_FALSE(Chd_yosys_import::import_file("/nonexistent/x.json", Chd_import_options(), built,
                                               summary, status));
    EXPECT_EQ(status.code(), CHD_IMPORT_FILE);
    EXPECT_EQ(status.arg_text(0, 0), "/nonexistent/x.json");

    // The status still carries the error for the unreadable path; it is cleared so that the next
    // import starts without an entry.
    status.reset();
    std::vector<std::string> stages;
    Chd_import_options options;
    // Collapses repeated calls within a stage to one entry. Only neighbours are compared, so a
    // stage that came back after another would be listed twice and fail the comparison below.
    options.progress = [&](char const* stage, long, long) {
        if (stages.empty() || stages.back() != stage)
            stages.push_back(stage);
    };
    ASSERT_TRUE(Chd_yosys_import::import_file(std::string(CHD_IMPORT_FIXTURES) + "/small.json",
                                              options, built, summary, status));
    EXPECT_EQ(stages, (std::vector<std::string>{"reading", "parsing", "converting", "building"}));
    // Two mid instances plus bb and lut make 4, the four cells in each mid add 8, and the one cell
    // in each of the four leaf instances adds 4.
    EXPECT_EQ(summary.instances, 16u);
}

// Cells and net names are checked when the conversion reaches them, as a whole document would
// be: what no step looks at is no fault.
TEST(Import_errors_unread, FaultsWhereNoStepLooksAreNoFaults) {
    // Each text holds a kind of value that is refused where a step does read it: a cell without a
    // type, a bad port direction and a list as attribute value all have a row in CASES. In the
    // last text bit 2 has the public name w, so the attributes of $h are not taken; the same list
    // on w itself is an error.
    char const* const accepted[] = {
        // The cells of a blackbox are never elaborated.
        R"({"modules": {"bb": {"attributes": {"blackbox": 1}, "cells": {"x": {}, "y": 5}},
                        "m": {"attributes": {"top": 1}, "cells": {"u": {"type": "bb"}}}}})",
        // Port directions count for primitive cells only.
        R"({"modules": {"s": {"ports": {"A": {"direction": "input", "bits": [2]}}},
                        "m": {"attributes": {"top": 1},
                              "cells": {"u": {"type": "s", "port_directions": {"A": 7},
                                              "connections": {"A": [2]}}}}}})",
        // A hidden name's attributes are taken only while the bit has no public name.
        TOP_MODULE(R"("netnames": {"$h": {"hide_name": 1, "bits": [2], "attributes": {"src": [1]}},
                                   "w": {"hide_name": 0, "bits": [2]}})"),
    };
    for (char const* json : accepted) {
        // All three designs have a top named m and would claim the same paths, so each needs its
        // own store.
        Pelk_store store;
        Pelk_store_scope scope{store};
        Orvo_built_design built;
        Chd_import_summary summary;
        Core_status status;
        EXPECT_TRUE(Chd_yosys_import::import_text(json, Chd_import_options(), built, summary, status))
            << json << "\n" << std::hex << status.code() << std::dec << " " << status.arg_text(0, 0)
            << " / " << status.arg_text(0, 1);
    }
}

// A file is read as it is parsed: one larger than the reading buffer gives what its text gives,
// and a fault in it has the offset the text has.
TEST(Import_file, ReadAsItIsParsedLikeTheText) {
    std::string json = R"({"modules": {"m": {"attributes": {"top": 1}, "cells": {)";
    std::string const src(300, 's');  // long attributes: a large file of few cells
    // Cell i joins bit 2+i on A to bit 3+i on Y, which makes a chain: u0 has A 2 and Y 3, u1 has A
    // 3 and Y 4. The cells therefore share nets instead of each bringing two.
    for (int i = 0; i < 6000; ++i) {
        json += (i ? ", " : "") + std::string("\"u") + std::to_string(i) +
                R"(": {"type": "INV", "connections": {"A": [)" + std::to_string(2 + i) +
                R"(], "Y": [)" + std::to_string(3 + i) + R"(]}, "attributes": {"src": ")" + src +
                "\"}}";
    }
    json += "}}}}";
    // Guards the point of the test, which needs a text longer than the reading buffer. The src
    // values alone give 6000 * 300 = 1800000 characters; names, types and connections have to
    // bring it past 2097152.
    ASSERT_GT(json.size(), std::size_t(2) << 20);
    std::string const path = ::testing::TempDir() + "chd_import_large_" + std::to_string(::getpid());
    // Opening truncates, so the second call replaces the file, and the stream is closed on return,
    // which flushes the text before the importer reads it. Binary mode keeps file offsets equal to
    // string offsets.
    auto write = [&](std::string const& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    };
    write(json);
    Chd_import_summary from_text, from_file;
    {
        Pelk_store store;
        Pelk_store_scope scope{store};
        Orvo_built_design built;
        Core_status status;
        ASSERT_TRUE(Chd_yosys_import::import_text(json, Chd_import_options(), built, from_text, status));
    }
    {
        // A second store, since this import builds the same paths as the one from the text.
        Pelk_store store;
        Pelk_store_scope scope{store};
        Orvo_built_design built;
        Core_status status;
        ASSERT_TRUE(Chd_yosys_import::import_file(path, Chd_import_options(), built, from_file, status));
        EXPECT_EQ(built.viewpoint->top_model()->do_pathname().to_string(), "/design/models/m");
    }
    EXPECT_EQ(from_file.instances, 6000u);
    EXPECT_EQ(from_file.nets, from_text.nets);

    // Broken past the first buffer: the offset of the text.
    std::string broken = json.substr(0, json.size() - 4) + ",}}}}";
    // The four closing braces were cut off and put back after a comma. The comma sits at
    // json.size() - 4 and the brace after it at json.size() - 3, which is broken.size() - 4, as
    // broken is one character longer. That brace, where another key should stand, is the expected
    // offset.
    write(broken);
    Core_status text_status, file_status;
    {
        Pelk_store store;
        Pelk_store_scope scope{store};
        Orvo_built_design built;
        Chd_import_summary summary;
        EXPECT_FALSE(Chd_yosys_import::import_text(broken, Chd_import_options(), built, summary, text_status));
        EXPECT_FALSE(Chd_yosys_import::import_file(path, Chd_import_options(), built, summary, file_status));
    }
    EXPECT_EQ(file_status.code(), CHD_IMPORT_BAD_JSON);
    EXPECT_EQ(file_status.arg_text(0, 0), text_status.arg_text(0, 0));
    // Comparing the two offsets alone would pass if both were wrong by the same amount, so the
    // absolute value is checked as well.
    EXPECT_EQ(file_status.arg_text(0, 0), std::to_string(broken.size() - 4));
    std::remove(path.c_str());
}

}  // namespace
