// Property values by type code, copies, text form and stream records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "chd/orvo/orvo_prop.h"

namespace {

// Runs one sample property of each type code in kCodes through reading, copying, rebuilding and
// streaming, so these checks share a single table of codes and expected texts. make builds the
// sample for a code, and the loops compare it with what comes back. The remaining tests cover what
// a loop over samples cannot show: which setter decides the kind, exact text for reals, and
// damaged stream records that must leave the target as it was.
struct Code_case {
    int code;
    char const* text;  // value_text
};

// One property of every type code, with the text it shows.
Orvo_prop make(int code) {
    switch (code) {
        case ORVO_PROP_NONE:
            return Orvo_prop("p");
        case ORVO_PROP_STRING:
            return Orvo_prop::make_str("p", "abc");
        case ORVO_PROP_INT:
            return Orvo_prop::make_int("p", -42);
        case ORVO_PROP_INT7: {
            // This kind is reached through the setter's second argument; make_int would give the
            // ordinary integer kind.
            Orvo_prop p("p");
            p.set_int_value(42, ORVO_PROP_INT7);
            return p;
        }
        case ORVO_PROP_REAL:
            return Orvo_prop::make_real("p", 2.5);
        case ORVO_PROP_NULL:
            return Orvo_prop::make_null("p");
        default:
            // Takes the extended codes, the deleted one included. They all hold text and differ
            // only in the code.
            return Orvo_prop::make_extended("p", "ext", code);
    }
}

// A code missing from this table is skipped by the loops below, so a new type code needs a row
// here and, unless it is an extended one, a case in make.
Code_case const kCodes[] = {
    {ORVO_PROP_NONE, ""},        {ORVO_PROP_STRING, "abc"},   {ORVO_PROP_INT, "-42"},
    {ORVO_PROP_REAL, "2.5"},     {ORVO_PROP_NULL, ""},        {ORVO_PROP_INT7, "42"},
    {ORVO_PROP_EXT_100, "ext"},  {ORVO_PROP_EXT_200, "ext"},  {ORVO_PROP_EXT_400, "ext"},
    {ORVO_PROP_EXT_1000, "ext"}, {ORVO_PROP_EXT_2000, "ext"}, {ORVO_PROP_DELETED, "ext"},
};

TEST(PropValue, EveryCodeKeepsItsKindAndText) {
    for (Code_case const& c : kCodes) {
        Orvo_prop const p = make(c.code);
        EXPECT_EQ(p.prop_type(), c.code);
        EXPECT_STREQ(p.get_prop_name().str(), "p");
        Core_sbuf buf;
        EXPECT_STREQ(p.value_text(buf).str(), c.text) << c.code;
        // The literals here and below are the numeric values of the codes: 2 is the plain string,
        // 4 and 7 are the integers, 5 is the real, and the extended kinds start at 0x100.
        bool const is_string = c.code == 2 || c.code >= 0x100;
        EXPECT_EQ(Orvo_prop::is_string_type(c.code), is_string) << c.code;
        EXPECT_EQ(p.get_str_value().is_null(), !is_string) << c.code;
        if (c.code != 4 && c.code != 7) {
            // Getters do not convert between kinds: the real 2.5 reads as integer 0, not 2, and
            // the integer -42 reads as real 0.0.
            EXPECT_EQ(p.get_int_value(), 0) << c.code;
        }
        if (c.code != 5) {
            EXPECT_EQ(p.get_real_value(), 0.0) << c.code;
        }
    }
}

TEST(PropValue, CopiesAreDeepAndIndependentForEveryCode) {
    for (Code_case const& c : kCodes) {
        Orvo_prop original = make(c.code);
        Orvo_prop copied(original);
        Orvo_prop assigned;
        assigned = original;
        EXPECT_TRUE(copied == original) << c.code;
        EXPECT_TRUE(assigned == original) << c.code;

        // Changing the source after both copies are made would show through if either of them
        // shared its text or its kind.
        original.set_str_value("changed", false);  // the source changes kind and text
        original.set_prop_name("q");
        EXPECT_EQ(copied.prop_type(), c.code) << c.code;
        EXPECT_EQ(assigned.prop_type(), c.code) << c.code;
        Core_sbuf buf;
        EXPECT_STREQ(copied.value_text(buf).str(), c.text) << c.code;
        EXPECT_STREQ(copied.get_prop_name().str(), "p");
    }
}

TEST(PropValue, ValueRebuiltFromItsPartsMatchesForEveryCode) {
    // How a holder copies a value piece by piece: strings through
    // set_str_value or set_extended_value, integers and reals by value,
    // anything else by assignment.
    for (Code_case const& c : kCodes) {
        Orvo_prop const src = make(c.code);
        Orvo_prop dst(src.get_prop_name());
        int const code = src.prop_type();
        if (code == ORVO_PROP_STRING) {
            dst.set_str_value(src.get_str_value(), false);
        } else if (Orvo_prop::is_extended_type(code)) {
            EXPECT_TRUE(dst.set_extended_value(src.get_str_value(), code, false));
        } else if (code == ORVO_PROP_INT || code == ORVO_PROP_INT7) {
            dst.set_int_value(src.get_int_value(), code);
        } else if (code == ORVO_PROP_REAL) {
            dst.set_real_value(src.get_real_value());
        } else {
            // Needed for the kinds that no value setter covers, such as no value at all and the
            // null value.
            dst = src;
        }
        EXPECT_TRUE(dst == src) << c.code;
    }
}

TEST(PropValue, SettersDecideTheKind) {
    Orvo_prop p("p");
    EXPECT_FALSE(p.has_value());
    // Without a kind argument, a property that holds no value yet becomes an ordinary integer.
    p.set_int_value(3);
    EXPECT_EQ(p.prop_type(), ORVO_PROP_INT);
    p.set_int_value(5, ORVO_PROP_INT7);
    p.set_int_value(6);  // an integer of kind 7 stays kind 7
    EXPECT_EQ(p.prop_type(), ORVO_PROP_INT7);
    EXPECT_EQ(p.get_int_value(), 6);

    EXPECT_TRUE(p.set_extended_value("x", ORVO_PROP_EXT_200, false));
    // With true an extended property keeps its code and only the text changes; with false, as
    // below, it falls back to the plain string kind.
    p.set_str_value("y", true);  // keep the extended kind
    EXPECT_EQ(p.prop_type(), ORVO_PROP_EXT_200);
    p.set_str_value("z", false);
    EXPECT_EQ(p.prop_type(), ORVO_PROP_STRING);
    p.set_str_value(Core_rstr(), false);  // a null text reads as ""
    EXPECT_STREQ(p.get_str_value().str(), "");
    // A null text is how properties that are not strings answer get_str_value, so a real string
    // must hold "" to be told apart from them.
    EXPECT_FALSE(p.get_str_value().is_null());

    // None of these is an extended code. 0x800 lies between accepted codes, so a plain range check
    // would let it through. A refusal must leave both the kind and the text as they were.
    for (int bad : {0, 1, 2, 3, 0x800, 0x8000, -1}) {
        Orvo_prop q = Orvo_prop::make_str("q", "keep");
        EXPECT_FALSE(q.set_extended_value("x", bad, false)) << bad;
        EXPECT_EQ(q.prop_type(), ORVO_PROP_STRING);
        EXPECT_STREQ(q.get_str_value().str(), "keep");
    }
    p.set_null_value();
    EXPECT_EQ(p.prop_type(), ORVO_PROP_NULL);
    // Clearing removes the value and its kind but keeps the name. The null value set before it is
    // a kind of its own, distinct from having no value.
    p.clear_value();
    EXPECT_EQ(p.prop_type(), ORVO_PROP_NONE);
    EXPECT_STREQ(p.get_prop_name().str(), "p");
}

TEST(PropValue, DeletedTextIsTheLayersOwn) {
    EXPECT_STREQ(Orvo_prop::deleted_str, "<deleted>");
    Orvo_prop p("x");
    ASSERT_TRUE(p.set_extended_value(Orvo_prop::deleted_str, ORVO_PROP_DELETED, false));
    EXPECT_EQ(p.prop_type(), 0x4000);
    EXPECT_STREQ(p.get_str_value().str(), "<deleted>");
}

TEST(PropValue, RealTextReadsBackToTheSameValue) {
    for (double v : {0.1, 1.0 / 3.0, -1e-300, 1e21, 123456789.125, 0.0}) {
        Orvo_prop p = Orvo_prop::make_real("r", v);
        Core_sbuf buf;
        // The comparison is exact, so the text must carry enough digits for strtod to find the
        // same double, 1.0 / 3.0 included.
        EXPECT_EQ(std::strtod(p.value_text(buf).str(), nullptr), v);
    }
    Core_sbuf buf;
    // Printing always with 17 digits would also read back correctly but would show
    // 0.10000000000000001. The text has to be short as well as exact.
    EXPECT_STREQ(Orvo_prop::make_real("r", 0.1).value_text(buf).str(), "0.1");
}

TEST(PropValue, LongTextsGoThroughTheBuffer) {
    std::string const long_text(1000, 'x');
    Orvo_prop p = Orvo_prop::make_str("p", long_text);
    Core_sbuf buf;
    EXPECT_EQ(p.value_text(buf).to_string(), long_text);
    // The same buffer held 1000 characters just before; nothing of them may remain behind the "1".
    EXPECT_EQ(Orvo_prop::make_int("p", 1).value_text(buf).to_string(), "1");  // buffer reused
}

TEST(PropValue, StreamRecordsRoundTripForEveryCode) {
    for (Code_case const& c : kCodes) {
        Orvo_prop const src = make(c.code);
        Core_btagstream out;
        src.write(out);
        Core_btagstream in(out.bytes());
        Orvo_prop back;
        Core_status status;
        ASSERT_TRUE(back.read(in, status)) << c.code;
        EXPECT_TRUE(back == src) << c.code;
        // A record must be consumed to its last byte, since in a list the next record begins right
        // there.
        EXPECT_TRUE(in.at_end());
    }
    Orvo_prop const nameless = Orvo_prop::make_real(Orvo_prop_name(), -0.0);
    Core_btagstream out;
    nameless.write(out);
    Core_btagstream in(out.bytes());
    // The target starts with a name and a string value, so the read must also replace the name
    // with none.
    Orvo_prop back = Orvo_prop::make_str("x", "y");
    Core_status status;
    ASSERT_TRUE(back.read(in, status));
    EXPECT_TRUE(back.get_prop_name().null());
    // The sign bit is tested because -0.0 == 0.0 is true, so a lost sign would pass a plain
    // comparison.
    EXPECT_TRUE(std::signbit(back.get_real_value()));
}

TEST(PropValue, DamagedRecordLeavesThePropertyUnchanged) {
    Core_btagstream out;
    Orvo_prop::make_str("name", "value").write(out);
    std::string const good = out.bytes();
    // Every proper prefix is tried, so the record breaks off inside the name, the code and the
    // value in turn.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        Core_btagstream in(good.substr(0, cut));
        Orvo_prop p = Orvo_prop::make_int("keep", 1);
        Core_status status;
        EXPECT_FALSE(p.read(in, status)) << cut;
        EXPECT_EQ(status.code(), ORVO_PROP_BAD_STREAM);
        EXPECT_TRUE(p == Orvo_prop::make_int("keep", 1));
    }
    Core_btagstream bad_code;
    // A record written by hand in the order name, type code, text. It is complete, so only the
    // code 0x800, which is no known kind, can make the read fail.
    bad_code << Core_rstr("n") << 0x800L << Core_rstr("text");
    Core_btagstream in(bad_code.bytes());
    Orvo_prop p;
    Core_status status;
    EXPECT_FALSE(p.read(in, status));
    EXPECT_FALSE(p.has_value());
}

}  // namespace
