// Reading design descriptions into the intermediate form: what a good text yields, and that every
// error of a bad one is found with its line number.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chd/orvo/orvo_design_text.h"

namespace {

// Parses the text and hands back just the errors. The form and the parser's yes or no are dropped,
// so tests that need either of them call parse themselves.
std::vector<Orvo_text_error> errors_of(std::string const& text) {
    Orvo_design_desc desc;
    std::vector<Orvo_text_error> errors;
    Orvo_design_text::parse(text, desc, errors);
    return errors;
}

// Puts one formatted error on each line, or gives an empty string when there are none. The tests
// stream the result into assertions, and gtest evaluates that only when the assertion fails, so it
// shows the errors that parse has just filled in.
std::string joined(std::vector<Orvo_text_error> const& errors) {
    std::string out;
    for (auto const& e : errors) out += Orvo_design_text::format_error(e) + "\n";
    return out;
}

char const* const k_example = R"(# two levels, a part used twice
model INV_P primitive
  pin A Y

model NAND2_P primitive
  pin A B Y

model NAND2_B model

model HALF schematic
  pin X Y S
  inst I1 part NAND2
  inst I$5 part NAND2
  inst U1 prim INV_P
  net N1 X I1.A I$5.A
  net N$3 I1.Y U1.A
  prop I1 DELAY real 1.5
  prop I$5 DELAY real 1.5 fixed
  prop N1 WIDTH int 0x10
  prop U1.A CAP real 0.02
  prop . TITLE string "half adder # slice"

model TOP schematic
  inst H1 part HALF_P
  inst H2 part HALF_P interface fast check_context
  inst B1 model HALF
  net CARRY H1.S H2.X

symbol nand2_sym other_sym

part NAND2
  pin A B Y
  symbol nand2_sym
  interface std
    entry NAND2_P
    entry NAND2_B valid
  prop . VENDOR string "acme \"logic\""

part HALF_P
  pin X Y S
  interface std
    entry HALF
  interface fast
    entry HALF
    superseded_by std

part BARE

viewpoint board top TOP
  primitive TECH string cmos
  primitive_exception TECH string ttl fixed
  param VDD real 3.3
  param MODE null
  conn_sensitive NETTYPE BUS
  sld SLD_NAME

ba timing file /work/annot
  annot /H1/I1 DELAY real 2.25
  annot /H2/N$3 WIDTH ext4000 "<annot_deleted>"
ba later detached
)";

// Walks the parsed form in the order models, parts, symbols, viewpoint, back-annotation managers.
// Sizes and pointers are mostly checked with ASSERT before an element is read, because a failed
// EXPECT would carry on into a missing element.
TEST(FormatParse, ExampleYieldsTheWholeDesign) {
    Orvo_design_desc d;
    std::vector<Orvo_text_error> errors;
    ASSERT_TRUE(Orvo_design_text::parse(k_example, d, errors)) << joined(errors);

    ASSERT_EQ(d.models.size(), 5u);
    Orvo_text_model const* half = d.find_model("HALF");
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->kind, Orvo_text_model_kind::SCHEMATIC);
    // Lines count from 1, and comments and blank lines count too; a block carries the line of its
    // opening statement.
    EXPECT_EQ(half->line, 10);
    ASSERT_EQ(half->insts.size(), 3u);
    EXPECT_EQ(half->insts[1].name, "I$5");
    // The word after the instance name chooses the kind: "part" gives BY_REF, "prim" gives
    // PRIMITIVE and "model" gives MODEL, as B1 in TOP shows further down.
    EXPECT_EQ(half->insts[1].kind, Orvo_text_inst_kind::BY_REF);
    EXPECT_EQ(half->insts[1].interface_name, "std");  // the part's first interface
    EXPECT_EQ(half->insts[2].kind, Orvo_text_inst_kind::PRIMITIVE);
    EXPECT_EQ(half->insts[2].target, "INV_P");
    // "net N1 X I1.A I$5.A" gives three connections in the order written. A bare word such as X is
    // a pin of the model itself and leaves inst empty; "I$5.A" splits at the dot into instance and
    // pin.
    ASSERT_EQ(half->nets[0].conns.size(), 3u);
    EXPECT_EQ(half->nets[0].conns[0].inst, "");
    EXPECT_EQ(half->nets[0].conns[0].pin, "X");
    EXPECT_EQ(half->nets[0].conns[2].inst, "I$5");
    EXPECT_EQ(half->nets[0].conns[2].pin, "A");

    ASSERT_EQ(half->props.size(), 5u);
    // Properties keep the order of their lines, whatever they belong to: I1, I$5, N1, U1.A and
    // then the model itself.
    EXPECT_EQ(half->props[0].type_code, ORVO_TEXT_REAL);
    EXPECT_DOUBLE_EQ(half->props[0].real_value, 1.5);
    EXPECT_FALSE(half->props[0].fixed);
    EXPECT_TRUE(half->props[1].fixed);
    EXPECT_EQ(half->props[2].type_code, ORVO_TEXT_INTEGER);
    // Integers may be written in hexadecimal: 0x10 is stored as 16.
    EXPECT_EQ(half->props[2].int_value, 16);
    // The owner stays as the text that was written, either a name, an instance and pin joined by a
    // dot, or "." for the block itself.
    EXPECT_EQ(half->props[3].owner, "U1.A");
    EXPECT_EQ(half->props[4].owner, ".");
    // A # inside quotes belongs to the value and does not start a comment.
    EXPECT_EQ(half->props[4].text, "half adder # slice");

    Orvo_text_model const* top = d.find_model("TOP");
    ASSERT_NE(top, nullptr);
    // H2 keeps the interface it names, even though "fast" is superseded by "std" in HALF_P. The
    // form records what was written; following the superseding chain is a matter for the hierarchy
    // check, which EndlessHierarchyIsRefused covers.
    EXPECT_EQ(top->insts[1].interface_name, "fast");
    EXPECT_TRUE(top->insts[1].check_context);
    EXPECT_FALSE(top->insts[0].check_context);
    EXPECT_EQ(top->insts[2].kind, Orvo_text_inst_kind::MODEL);

    Orvo_text_part const* nand = d.find_part("NAND2");
    ASSERT_NE(nand, nullptr);
    EXPECT_EQ(nand->symbol, "nand2_sym");
    ASSERT_EQ(nand->interfaces.size(), 1u);
    ASSERT_EQ(nand->interfaces[0].entries.size(), 2u);
    // The entry line gives no kind, so the type comes from model NAND2_P, which is a primitive,
    // and type_given stays false to tell this apart from a written kind.
    EXPECT_EQ(nand->interfaces[0].entries[0].type, Orvo_text_model_kind::PRIMITIVE);
    EXPECT_FALSE(nand->interfaces[0].entries[0].type_given);
    // A kind written on the entry wins over that of the model: NAND2_B is declared as "model", yet
    // this entry is VALID.
    EXPECT_EQ(nand->interfaces[0].entries[1].type, Orvo_text_model_kind::VALID);
    EXPECT_TRUE(nand->interfaces[0].entries[1].type_given);
    // The parser strips the outer quotes and turns each \" in the text into a plain quote.
    EXPECT_EQ(nand->props[0].text, "acme \"logic\"");

    Orvo_text_part const* hp = d.find_part("HALF_P");
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->interfaces[1].superseded_by, "std");
    // "superseded_by std" names no part, so the part that holds the interface is filled in. A
    // second word would name another part, as in "superseded_by b Q".
    EXPECT_EQ(hp->interfaces[1].superseded_by_part, "HALF_P");
    EXPECT_TRUE(hp->interfaces[0].superseded_by.empty());

    Orvo_text_part const* bare = d.find_part("BARE");
    ASSERT_NE(bare, nullptr);
    // A part without any interface line still gets one, named "default" and marked implicit, so it
    // can be told from one that was written.
    ASSERT_EQ(bare->interfaces.size(), 1u);
    EXPECT_EQ(bare->interfaces[0].name, "default");
    EXPECT_TRUE(bare->interfaces[0].implicit);

    // One symbol line may declare several symbols, and each word becomes an element of its own;
    // conn_sensitive below works the same way.
    ASSERT_EQ(d.symbols.size(), 2u);
    EXPECT_EQ(d.symbols[1].name, "other_sym");

    ASSERT_TRUE(d.has_viewpoint);
    EXPECT_EQ(d.viewpoint.name, "board");
    EXPECT_EQ(d.viewpoint.top, "TOP");
    ASSERT_EQ(d.viewpoint.primitive_props.size(), 1u);
    EXPECT_EQ(d.viewpoint.primitive_props[0].text, "cmos");
    EXPECT_TRUE(d.viewpoint.primitive_exceptions[0].fixed);
    ASSERT_EQ(d.viewpoint.params.size(), 2u);
    // A param of type null has a name and a type but no value.
    EXPECT_EQ(d.viewpoint.params[1].type_code, ORVO_TEXT_NULL);
    ASSERT_EQ(d.viewpoint.conn_sensitive.size(), 2u);
    EXPECT_EQ(d.viewpoint.conn_sensitive[1].name, "BUS");
    EXPECT_EQ(d.viewpoint.sld[0].name, "SLD_NAME");

    ASSERT_EQ(d.ba_mgrs.size(), 2u);
    EXPECT_EQ(d.ba_mgrs[0].file, "/work/annot");
    EXPECT_TRUE(d.ba_mgrs[0].attached);
    ASSERT_EQ(d.ba_mgrs[0].annots.size(), 2u);
    EXPECT_EQ(d.ba_mgrs[0].annots[1].owner, "/H2/N$3");
    EXPECT_EQ(d.ba_mgrs[0].annots[1].type_code, ORVO_TEXT_EXT_4000);
    // The marker text comes through as an ordinary string value; the annotation stays in the list.
    EXPECT_EQ(d.ba_mgrs[0].annots[1].text, "<annot_deleted>");
    // "ba later detached" gives a manager that is present in the list but not attached, with an
    // empty file.
    EXPECT_FALSE(d.ba_mgrs[1].attached);
    EXPECT_TRUE(d.ba_mgrs[1].file.empty());
}

TEST(FormatParse, ValueTypesAndWords) {
    // One row is a value as written and the fields it must yield. Rows fill the fields their type
    // does not use with "" or 0, so each row also checks that those stay empty: "int -42" must
    // leave text empty and real_value 0.
    struct Case {
        char const* line;  // after "prop . P "
        long code;
        char const* text;
        long int_value;
        double real_value;
        bool fixed;
    };
    // A quoted word is always a value, so string "fixed" stores that text and leaves the flag off,
    // while a bare fixed after it turns the flag on. Escapes pass through two readers: the C++
    // literal a\\tb\\\\c\\n reaches the parser as a\tb\\c\n, which it turns into a tab, one
    // backslash and a newline. Percent signs must come through unchanged.
    Case const cases[] = {
        {"string abc", ORVO_TEXT_STRING, "abc", 0, 0, false},
        {"string \"fixed\"", ORVO_TEXT_STRING, "fixed", 0, 0, false},
        {"string \"fixed\" fixed", ORVO_TEXT_STRING, "fixed", 0, 0, true},
        {"string \"\"", ORVO_TEXT_STRING, "", 0, 0, false},
        {"string \"a\\tb\\\\c\\n\"", ORVO_TEXT_STRING, "a\tb\\c\n", 0, 0, false},
        {"string %s%n", ORVO_TEXT_STRING, "%s%n", 0, 0, false},
        {"int -42", ORVO_TEXT_INTEGER, "", -42, 0, false},
        {"int 0x7fffffff fixed", ORVO_TEXT_INTEGER, "", 0x7fffffff, 0, true},
        {"int7 3", ORVO_TEXT_INTEGER7, "", 3, 0, false},
        {"real -2.5e3", ORVO_TEXT_REAL, "", 0, -2500.0, false},
        {"real 4e-320", ORVO_TEXT_REAL, "", 0, 4e-320, false},  // subnormal, still a number
        {"real +.5", ORVO_TEXT_REAL, "", 0, 0.5, false},
        {"real 7.", ORVO_TEXT_REAL, "", 0, 7.0, false},
        {"real 1E+2", ORVO_TEXT_REAL, "", 0, 100.0, false},
        {"null", ORVO_TEXT_NULL, "", 0, 0, false},
        {"null fixed", ORVO_TEXT_NULL, "", 0, 0, true},
        {"ext100 a", ORVO_TEXT_EXT_100, "a", 0, 0, false},
        {"ext200 b", ORVO_TEXT_EXT_200, "b", 0, 0, false},
        {"ext400 c", ORVO_TEXT_EXT_400, "c", 0, 0, false},
        {"ext1000 d", ORVO_TEXT_EXT_1000, "d", 0, 0, false},
        {"ext2000 e", ORVO_TEXT_EXT_2000, "e", 0, 0, false},
        {"ext4000 \"<deleted>\"  # comment", ORVO_TEXT_EXT_4000, "<deleted>", 0, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // The property sits in a small model of its own and belongs to ".", so no other
        // declaration is needed and an error can only come from the value under test.
        std::string text = std::string("model M model\n  prop . P ") + c.line + "\n";
        Orvo_design_desc d;
        std::vector<Orvo_text_error> errors;
        ASSERT_TRUE(Orvo_design_text::parse(text, d, errors)) << joined(errors);
        ASSERT_EQ(d.models[0].props.size(), 1u);
        Orvo_text_prop const& p = d.models[0].props[0];
        EXPECT_EQ(p.type_code, c.code);
        EXPECT_EQ(p.text, c.text);
        EXPECT_EQ(p.int_value, c.int_value);
        // Equal here means within four steps of a double. That still tells 4e-320 from zero, since
        // it lies about 8000 of the smallest steps above it.
        EXPECT_DOUBLE_EQ(p.real_value, c.real_value);
        EXPECT_EQ(p.fixed, c.fixed);
        // This relies on the numbering of the type codes: the ext codes must lie at or above
        // ORVO_TEXT_EXT_100, and the integer, real and null codes below it. A new type code that
        // breaks this order makes the comparison fail.
        EXPECT_EQ(orvo_text_is_string_type(p.type_code),
                  c.code == ORVO_TEXT_STRING || c.code >= ORVO_TEXT_EXT_100);
    }
}

// Each bad text yields exactly one error, on the given line, whose message holds the given words.
TEST(FormatParse, EachErrorIsReportedOnItsLine) {
    struct Case {
        char const* text;
        int line;
        // Just a part of the message, so the words around it may change without touching the row.
        char const* words;
    };
    // Each text declares whatever else it needs, such as "model T schematic" for a viewpoint, so
    // that only the intended error is left. For duplicates the later line is reported. Pins and
    // nets of a model share one set of names, so net A clashes with pin A. Reals that overflow,
    // like 1e400, or vanish to zero, like 1e-400, are refused. A circle between two parts is
    // reported on the line that closes it, 6 in that row, but one inside a single part on the line
    // of its first interface, 2.
    Case const cases[] = {
        {"model\n", 1, "expected: model NAME KIND"},
        {"model M\n", 1, "expected: model NAME KIND"},
        {"model M board\n", 1, "unknown model kind \"board\""},
        {"model M/1 model\n", 1, "invalid model name"},
        {"module M\n", 1, "unknown statement \"module\""},
        {"  pin A\n", 1, "outside any block"},
        {"model M model\ninst I1 part P\n", 2, "belongs inside a block"},
        {"model M model\n\tpin A\n", 2, "tab in the indentation"},
        {"model M model\n  pin A.B\n", 2, "invalid pin name \"A.B\""},
        {"model M model\n  inst I1 part P\n", 2, "instances belong in a schematic"},
        {"model M primitive\n  net N1\n", 2, "nets belong in a schematic"},
        {"model M schematic\n  inst I1 part\n", 2, "expected: inst NAME part PART"},
        {"model M schematic\n  inst I1 wire X\n", 2, "unknown instance form \"wire\""},
        {"model M schematic\n  inst I1 part P\n", 2, "unknown part \"P\""},
        {"model M schematic\n  inst I1 model Q\n", 2, "unknown model \"Q\""},
        {"model M schematic\n  inst I1 prim M2\nmodel M2 model\n", 2, "needs a primitive model"},
        {"model M schematic\n  inst I1 model M2\nmodel M2 primitive\n", 2, "binds primitive model"},
        {"model M schematic\n  inst I1 prim M2 check_context\nmodel M2 primitive\n", 2,
         "unexpected \"check_context\""},
        {"part P\nmodel M schematic\n  inst I1 part P interface x\n", 3, "unknown interface \"x\""},
        {"part P\nmodel M schematic\n  inst I1 part P interface\n", 3, "unexpected"},
        {"part P\nmodel M schematic\n  inst I1 part P internal\n", 3, "unexpected"},
        {"part P\nmodel M schematic\n  inst I1 part P internal a/b\n", 3,
         "invalid internal name \"a/b\" of instance \"I1\""},
        {"part P\nmodel M schematic\n  inst I1 part P internal X internal Y\n", 3,
         "unexpected \"internal\""},
        {"model M schematic\n  net N1 I9.A\n", 2, "unknown instance \"I9\""},
        {"model M schematic\n  net N1 Z\n", 2, "unknown pin \"Z\""},
        {"part P\n  pin A\nmodel M schematic\n  inst I1 part P\n  net N1 I1.B\n", 5,
         "unknown pin \"B\" of instance \"I1\""},
        {"model M schematic\n  net N1 I1.\n", 2, "invalid connection"},
        {"model M schematic\n  pin A\n  net A\n", 3, "duplicate name \"A\" (net)"},
        {"model M model\n  prop X P int 1\n", 2, "unknown owner \"X\""},
        {"model M model\n  prop . P int\n", 2, "needs a value"},
        {"model M model\n  prop . P int 1.5\n", 2, "invalid integer value"},
        {"model M model\n  prop . P int 99999999999999999999999\n", 2, "invalid integer"},
        {"model M model\n  prop . P real inf\n", 2, "invalid real value"},
        {"model M model\n  prop . P real nan\n", 2, "invalid real value"},
        {"model M model\n  prop . P real 0x1p4\n", 2, "invalid real value"},  // not decimal
        {"model M model\n  prop . P real 0x10\n", 2, "invalid real value"},
        {"model M model\n  prop . P real infinity\n", 2, "invalid real value"},
        {"model M model\n  prop . P real 1e400\n", 2, "invalid real value"},
        {"model M model\n  prop . P real 1e-400\n", 2, "invalid real value"},  // not even subnormal
        {"model M model\n  prop . P real 1e\n", 2, "invalid real value"},
        {"model M model\n  prop . P real .\n", 2, "invalid real value"},
        {"model M model\n  prop . P bool 1\n", 2, "unknown property type \"bool\""},
        {"model M model\n  prop . P \"int\" 1\n", 2, "unknown property type"},
        {"model M model\n  prop . P int 1 2\n", 2, "unexpected \"2\""},
        {"model M model\n  prop . P null x\n", 2, "unexpected \"x\""},
        {"model M model\n  prop . P string \"open\n", 2, "unterminated"},
        {"model M model\n  prop . P string ab\"c\"\n", 2, "a quote inside a word"},
        {"model M model\n  prop . P string \"a\"b\n", 2, "followed by a space"},
        {"model M model\n  prop . P string \"\\q\"\n", 2, "unknown escape"},
        {"model M model\n  prop . P int 1\n  prop . P int 2\n", 3, "duplicate property \"P\""},
        {"model M model\n  bogus\n", 2, "unknown statement \"bogus\" in model"},
        {"model M model\nmodel M valid\n", 2, "duplicate model \"M\"; first on line 1"},
        {"part P\npart P\n", 2, "duplicate part"},
        {"part P\n  entry M\n", 2, "indent it below an 'interface' line"},
        {"part P\n  interface I\n  entry M\n", 3, "indent it below"},
        {"part P\n  interface I\n    entry M\n", 3, "unknown model \"M\""},
        {"model M model\npart P\n  interface I\n    entry M board\n", 4,
         "unknown model kind \"board\""},
        {"part P\n  interface I\n    pin A\n", 3, "unknown statement \"pin\" in interface"},
        {"part P\n  interface I\n    superseded_by J\n", 3, "unknown superseding interface"},
        {"part P\n  interface I\n    superseded_by I\n", 3, "cannot supersede itself"},
        {"part P\n  interface I\n    superseded_by I Q\n", 3, "unknown part \"Q\""},
        {"part P\n  interface J\n  interface I\n    superseded_by J\n    superseded_by J\n", 5,
         "has a superseding interface already"},
        {"part P\n  interface I\n  interface I\n", 3, "duplicate interface \"I\""},
        {"part P\n  interface a\n    superseded_by b Q\n"
         "part Q\n  interface b\n    superseded_by a P\n",
         6, "parts may not supersede each other in a circle"},
        {"part P\n  interface a\n    superseded_by b\n  interface b\n    superseded_by a\n", 2,
         "run in a circle"},
        {"part P\n  symbol S\n", 1, "unknown symbol \"S\""},
        {"symbol S\npart P\n  symbol S\n  symbol S\n", 4, "has a symbol already"},
        {"part P\n  prop A X int 1\n", 2, "unknown owner \"A\""},
        {"symbol S T S\n", 1, "duplicate symbol \"S\""},
        {"viewpoint V\n", 1, "expected: viewpoint NAME top MODEL"},
        {"viewpoint V top X\n", 1, "unknown top model \"X\""},
        {"model T schematic\nviewpoint V top T\nviewpoint W top T\n", 3, "a second viewpoint"},
        {"model T schematic\nviewpoint V top T\n  param P\n", 3, "needs a name and a type"},
        {"model T schematic\nviewpoint V top T\n  sld\n", 3, "too few words"},
        {"model T schematic\nviewpoint V top T\n  prop . P int 1\n", 3,
         "unknown statement \"prop\" in viewpoint"},
        {"model T schematic\nviewpoint V top T\n  primitive P int 1\n  primitive P int 2\n", 4,
         "duplicate property \"P\" in the primitive list"},
        {"model T schematic\nviewpoint V top T\n  conn_sensitive A A\n", 3,
         "duplicate connectivity-sensitive name"},
        {"ba B\n", 1, "need a viewpoint"},
        {"model T schematic\nviewpoint V top T\nba B file\n", 3, "'file' needs a location"},
        {"model T schematic\nviewpoint V top T\nba B file x y\n", 3, "unexpected \"y\""},
        {"model T schematic\nviewpoint V top T\nba B\n  annot I1 P int 1\n", 4, "starts with '/'"},
        {"model T schematic\nviewpoint V top T\nba B\n  prop . P int 1\n", 4,
         "unknown statement \"prop\" in back-annotation manager"},
        {"model T schematic\nviewpoint V top T\nba B\n  annot /I1 P int 1\n  annot /I1 P int 2\n",
         5, "duplicate property \"P\" on \"/I1\""},
        {"model T schematic\nviewpoint V top T\nba B\nba B\n", 4,
         "duplicate back-annotation manager"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Orvo_text_error> errors = errors_of(c.text);
        // Exactly one also means that a mistake sets off no further errors. ASSERT leaves the
        // whole test here, since errors[0] must exist below; the rows after a failing one are then
        // not run.
        ASSERT_EQ(errors.size(), 1u) << joined(errors);
        EXPECT_EQ(errors[0].line, c.line) << errors[0].message;
        EXPECT_NE(errors[0].message.find(c.words), std::string::npos) << errors[0].message;
    }
}

TEST(FormatParse, AllErrorsAreCollectedInLineOrderAndNothingIsKeptHalfway) {
    char const* const text =
        "model TOP schematic\n"          // 1
        "  inst I1 part MISSING\n"       // 2: unknown part (found in the check pass)
        "  prop . P int x\n"             // 3: bad value (found in the line pass)
        "  net N1 I1.A\n"                // 4: the instance's part is unknown: not repeated
        "model BAD kind\n"               // 5: bad kind; its block is skipped
        "  inst J1 part ALSO_MISSING\n"  // 6: skipped
        "model USER schematic\n"         // 7
        "  inst K1 model BAD\n"          // 8: BAD was reported already
        "viewpoint V top NOPE\n";        // 9: unknown top
    Orvo_design_desc d;
    std::vector<Orvo_text_error> errors;
    EXPECT_FALSE(Orvo_design_text::parse(text, d, errors));
    ASSERT_EQ(errors.size(), 4u) << joined(errors);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_EQ(errors[1].line, 3);
    EXPECT_EQ(errors[2].line, 5);
    EXPECT_EQ(errors[3].line, 9);
    EXPECT_EQ(Orvo_design_text::format_error(errors[0]),
              "line 2: unknown part \"MISSING\" of instance \"I1\" in model \"TOP\"");

    // A second parse into the same objects starts afresh.
    EXPECT_TRUE(Orvo_design_text::parse("model A model\n", d, errors));
    // The vector still held the four errors of the first text, so parse has to clear it before it
    // starts.
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(d.models.size(), 1u);
    // The first text had a viewpoint line and this one has none, so the flag must not carry over.
    EXPECT_FALSE(d.has_viewpoint);
}

// A model that contains itself, directly or through parts and other models, could never be
// expanded to an end. The report goes on the instance that closes the loop and spells out the
// path.
TEST(FormatParse, EndlessHierarchyIsRefused) {
    struct Case {
        char const* text;
        int line;
        char const* loop;
    };
    Case const cases[] = {
        {"model A schematic\n  inst I1 model A\n", 2, "(A -> A)"},
        {"model A schematic\n  inst I1 model B\nmodel B schematic\n  inst I2 model A\n", 4,
         "(A -> B -> A)"},
        {"model A schematic\n  inst I1 part PB\n"
         "model B schematic\n  inst I2 part PC\n"
         "model C schematic\n  inst I3 model A\n"
         "part PB\n  interface i\n    entry B\n"
         "part PC\n  interface i\n    entry C\n",
         6, "(A -> B -> C -> A)"},
        // Only the chosen interface counts: the other one leads back, the chosen one does not.
        {"model A schematic\n  inst I1 part P interface safe\n  inst I2 part P\n"
         "model L model\n"
         "part P\n  interface loop\n    entry A\n  interface safe\n    entry L\n",
         3, "(A -> A)"},
        // The interface in force is the end of the superseding chain: it leads back here.
        {"model A schematic\n  inst I1 part P interface old\n"
         "model L model\n"
         "part P\n  interface old\n    entry L\n    superseded_by new\n"
         "  interface new\n    entry A\n",
         2, "(A -> A)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Orvo_text_error> errors = errors_of(c.text);
        ASSERT_EQ(errors.size(), 1u) << joined(errors);
        EXPECT_EQ(errors[0].line, c.line);
        EXPECT_NE(errors[0].message.find("makes the hierarchy endless"), std::string::npos);
        EXPECT_NE(errors[0].message.find(c.loop), std::string::npos) << errors[0].message;
    }

    // A long chain without a loop is fine, and a long loop is found without deep recursion.
    std::string chain;
    // Deep enough that a search calling itself once per level would risk running out of stack.
    int const depth = 20000;
    for (int i = 0; i < depth; ++i) {
        chain += "model M" + std::to_string(i) + " schematic\n";
        if (i + 1 < depth)
            chain += "  inst I model M" + std::to_string(i + 1) + "\n";
    }
    EXPECT_TRUE(errors_of(chain).empty());
    // The text ends inside the block of M19999, so this line becomes its instance and closes a
    // loop through all 20000 models.
    chain += "  inst I model M0\n";
    std::vector<Orvo_text_error> errors = errors_of(chain);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("makes the hierarchy endless"), std::string::npos);
}

TEST(FormatParse, LinesEndingsCommentsAndEmptyTexts) {
    Orvo_design_desc d;
    std::vector<Orvo_text_error> errors;
    // An empty text is a valid design with nothing in it, and so is one of comments and blank
    // lines.
    EXPECT_TRUE(Orvo_design_text::parse("", d, errors));
    EXPECT_TRUE(Orvo_design_text::parse("# only a comment\n\n   \n", d, errors));
    // Covers three things at once: a carriage return before the newline, a comment after a
    // statement, and a last line without a newline. A carriage return left in place would become
    // part of a word or stand after the comment.
    ASSERT_TRUE(Orvo_design_text::parse("model A model\r\n  pin X # a pin\r\n  pin Y", d, errors))
        << joined(errors);
    ASSERT_EQ(d.models[0].pins.size(), 2u);
    EXPECT_EQ(d.models[0].pins[1].name, "Y");
    EXPECT_EQ(d.models[0].pins[1].line, 3);
}

// Arbitrary bytes never crash the reader and always come back with errors or a form.
TEST(FormatParse, ArbitraryBytesAreHandled) {
    // The fixed seed gives the same numbers in every run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    // Drawing from pieces of the language, with many blanks and a few quotes, tabs and line ends,
    // gives texts that look more like statements than evenly spread bytes would.
    std::string const alphabet = "model part inst net prop pin . / # \" \\ $ \n\t  \r x 1 0x";
    std::string example = k_example;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        // Even rounds build a text of 0 to 399 characters, about a quarter of them any byte at
        // all, zero included. Odd rounds damage a good text instead, which gets much further into
        // the parser.
        if (round % 2 == 0) {
            size_t len = rng() % 400;
            for (size_t i = 0; i < len; ++i) {
                if (rng() % 4 == 0) {
                    text += static_cast<char>(rng() % 256);
                } else {
                    text += alphabet[rng() % alphabet.size()];
                }
            }
        } else {
            text = example;
            // Overwrites up to five places, since the same place may be drawn twice. The example
            // is never empty, so the remainder is well defined.
            for (int k = 0; k < 5; ++k) text[rng() % text.size()] = static_cast<char>(rng() % 256);
        }
        Orvo_design_desc d;
        std::vector<Orvo_text_error> errors;
        bool ok = Orvo_design_text::parse(text, d, errors);
        // The result and the error list must agree both ways: success leaves no errors, and
        // failure gives at least one.
        EXPECT_EQ(ok, errors.empty());
        for (auto const& e : errors) EXPECT_FALSE(e.message.empty());
    }
}

}  // namespace
