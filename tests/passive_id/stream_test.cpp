// The tagged-stream record of a passive id: round trips, what a reader sees, and streams that
// are damaged, truncated or foreign.
#include <climits>
#include <cstdio>
#include <functional>

#include <gmock/gmock.h>

#include "passive_id_fixture.h"

namespace passive_id_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Nullness of the path is compared apart from its text, so a null path that came back as an empty
// one is caught even if both print alike. The entries are compared in order, since their position
// tells which level they belong to.
void expect_same(Chd_passive_id const& a, Chd_passive_id const& b) {
    EXPECT_EQ(a.object_type(), b.object_type());
    EXPECT_EQ(a.pathname().is_null(), b.pathname().is_null());
    EXPECT_EQ(a.pathname().to_string(), b.pathname().to_string());
    EXPECT_THAT(entries_of(b), ElementsAreArray(entries_of(a)));
}

TEST_F(Passive_id_test, EveryShapeReadsBackEqual) {
    std::vector<std::unique_ptr<Chd_passive_id>> ids;
    // The one shape here that no design object supplies, and the case where write() has no list to
    // walk.
    ids.push_back(std::make_unique<Chd_passive_id>());  // no path, no list
    for (auto const& o : std::vector<std::pair<char const*, Kind>>{{"/", INST},
                                                                   {"/U1", INST},
                                                                   {"/I$12", INST},
                                                                   {"/I$7/I$5", INST},
                                                                   {"/H1/N$3", NET},
                                                                   {"/U1/P$3", PIN},
                                                                   {"/I$7/I$5/P$3", PIN}}) {
        ids.push_back(id_of(o.first, o.second));
    }
    for (auto const& written : ids) {
        SCOPED_TRACE(written->pathname().to_string());
        Core_btagstream stream;
        written->write(stream);
        Chd_passive_id read;
        read.read(stream);
        ASSERT_TRUE(stream.good());
        // Reaching the end shows that read() takes exactly as many values as write() put in; a
        // leftover would become the start of the next record.
        EXPECT_TRUE(stream.at_end());
        expect_same(*written, read);
        // Reading creates the list even for a count of zero, so after a good read uid_list() can
        // be used without a null check.
        ASSERT_NE(read.uid_list(), nullptr);
    }
}

// Pins the layout by extracting the values one by one, without read(). A change made to both
// write() and read() would pass the round trips but break records already stored, and this test
// would catch it.
TEST_F(Passive_id_test, RecordIsTypePathCountThenNameUidPairs) {
    auto id = id_of("/I$7/I$5", INST);
    Core_btagstream stream;
    id->write(stream);
    // Neither -5 is a value the record can give here, so an extraction that stores nothing shows
    // up in the checks.
    int type = -5;
    long n = -5;
    Core_sstr path;
    stream >> type >> path >> n;
    EXPECT_EQ(type, 2);
    EXPECT_EQ(path.rstr().to_string(), "/I$7/I$5");
    ASSERT_EQ(n, 2);
    Core_sstr name;
    Core_uuid u;
    stream >> name >> u;
    EXPECT_EQ(name.rstr().to_string(), "I$5");  // the lowest component first
    EXPECT_EQ(u, uid("HALF"));
    stream >> name >> u;
    EXPECT_EQ(name.rstr().to_string(), "I$7");
    EXPECT_EQ(u, uid("TOP"));
    EXPECT_TRUE(stream.good());
    EXPECT_TRUE(stream.at_end());

    // Without entries: three values.
    Core_btagstream plain;
    id_of("/U1", INST)->write(plain);
    plain >> type >> path >> n;
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(plain.good());
    EXPECT_TRUE(plain.at_end());
}

TEST_F(Passive_id_test, ReadingReplacesWhatTheIdHeld) {
    // Starts with two entries and another type, so each field has to change: two entries become
    // one and type 2 becomes 0.
    auto id = id_of("/I$7/I$5", INST);
    Core_btagstream stream;
    id_of("/N$4", NET)->write(stream);
    id->read(stream);
    ASSERT_TRUE(stream.good());
    EXPECT_EQ(id->pathname().to_string(), "/N$4");
    EXPECT_EQ(id->object_type(), 0);
    EXPECT_THAT(entries_of(*id), ElementsAreArray(Entries{{"N$4", uid("TOP")}}));
    // A record without entries leaves an empty list, not the old one.
    Core_btagstream empty;
    id_of("/U1", INST)->write(empty);
    id->read(empty);
    ASSERT_TRUE(empty.good());
    EXPECT_THAT(entries_of(*id), IsEmpty());
}

TEST_F(Passive_id_test, EntryNamesReadBackAsWritten) {
    // A null name stays null, an empty one empty; long names and many entries keep their text.
    std::string const long_name = "I$" + std::string(300, 'x');
    Core_uuid const u(true);
    Core_btagstream stream;
    // Five entries under a path of two components: reading does not compare the entries with the
    // path. Whether they fit is decided when the id is resolved.
    stream << 2L << Core_rstr("/I$7/I$5") << 5L;
    stream << Core_rstr() << u << Core_rstr("") << u << Core_rstr(long_name) << u
           << Core_rstr("I$5") << u << Core_rstr() << u;
    Chd_passive_id id;
    id.read(stream);
    ASSERT_TRUE(stream.good());
    Chd_uid_list const* list = id.uid_list();
    ASSERT_NE(list, nullptr);
    // Fatal, because the items 0 to 4 are indexed below.
    ASSERT_EQ(list->count(), 5);
    EXPECT_TRUE(list->item(0)->leafname().is_null());
    EXPECT_FALSE(list->item(1)->leafname().is_null());
    EXPECT_EQ(list->item(1)->leafname().length(), 0u);
    EXPECT_EQ(list->item(2)->leafname().to_string(), long_name);
    EXPECT_EQ(list->item(3)->leafname().to_string(), "I$5");
    EXPECT_TRUE(list->item(4)->leafname().is_null());
    for (long i = 0; i < 5; ++i) EXPECT_EQ(list->item(i)->old_uid(), u);
    // Written again, the record is the same.
    Core_btagstream again;
    id.write(again);
    Chd_passive_id back;
    back.read(again);
    ASSERT_TRUE(again.good());
    expect_same(id, back);
    // Null names are checked on the list itself, as expect_same() sees the names only through
    // entries_of().
    EXPECT_TRUE(back.uid_list()->item(0)->leafname().is_null());
    EXPECT_TRUE(back.uid_list()->item(4)->leafname().is_null());
}

// Nothing separates two records, so the first read must stop right after the last pair its count
// announces; one value too many or too few would shift the second record.
TEST_F(Passive_id_test, RecordsFollowOneAnotherInOneStream) {
    Core_btagstream stream;
    id_of("/I$12", INST)->write(stream);
    id_of("/I$7/P$9", PIN)->write(stream);
    Chd_passive_id first;
    Chd_passive_id second;
    first.read(stream);
    second.read(stream);
    ASSERT_TRUE(stream.good());
    EXPECT_TRUE(stream.at_end());
    expect_same(*id_of("/I$12", INST), first);
    expect_same(*id_of("/I$7/P$9", PIN), second);
}

TEST_F(Passive_id_test, RecordReadInAnotherProcessKeepsEveryValue) {
    // The bytes are all another process gets: a file in between stands for that.
    std::string file = ::testing::TempDir() + "passive_id_record.bin";
    // The deepest id in these tests: a generated pin on a generated instance inside another
    // generated instance.
    auto id = id_of("/I$7/I$5/P$3", PIN);
    {
        Core_btagstream out;
        id->write(out);
        Core_status status;
        ASSERT_TRUE(out.save_file(Core_rstr(file), status));
    }
    Core_btagstream in;
    Core_status status;
    ASSERT_TRUE(in.load_file(Core_rstr(file), status));
    Chd_passive_id read;
    read.read(in);
    ASSERT_TRUE(in.good());
    expect_same(*id, read);
    std::remove(file.c_str());
}

// A read takes effect as a whole or not at all: whatever point the damage is found at, the id must
// keep its old type, path and entries.
TEST_F(Passive_id_test, TruncatedOrDamagedRecordsChangeNothing) {
    Core_btagstream good;
    id_of("/I$7/I$5/P$3", PIN)->write(good);
    std::string const& bytes = good.bytes();
    // The reference for every comparison; check() builds its own id each time, so one bad read
    // cannot affect the next.
    auto keep = id_of("/N$4", NET);

    auto check = [&](std::string const& damaged, std::string const& what) {
        SCOPED_TRACE(what);
        auto id = id_of("/N$4", NET);
        Core_btagstream stream(damaged);
        id->read(stream);
        EXPECT_TRUE(stream.failed());
        expect_same(*keep, *id);
    };
    // Runs from the empty stream up to one byte short of the record. The full length is left out
    // because it would read without error.
    for (std::size_t size = 0; size < bytes.size(); ++size)
        check(bytes.substr(0, size), "first " + std::to_string(size) + " bytes");
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string damaged = bytes;
        // XOR with a value other than zero changes the byte whatever it was, so no position is
        // tested with undamaged data. A changed letter inside a path still leaves a string, yet it
        // must fail too: the stream has to notice altered content, not only wrong types.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x41);
        check(damaged, "byte " + std::to_string(at) + " changed");
    }
}

// The writer fills the stream through its normal operators, so the bytes are intact and only the
// sequence or range of values is wrong.
struct Foreign_case {
    char const* name;
    std::function<void(Core_btagstream&)> write;
};

// Some of these fail late. With a count of LONG_MAX and one pair, the type, path and first entry
// read well before the second name is missing, and none of them may show in the id. The count
// therefore cannot be taken as a size to rely on before the entries are read.
TEST_F(Passive_id_test, ForeignRecordsFailWithoutChangingTheId) {
    std::vector<Foreign_case> const cases = {
        {"a type beyond an int", [](Core_btagstream& s) { s << (1L << 40) << "/U1" << 0L; }},
        {"a string for the type",
         [](Core_btagstream& s) {
             s << "2"
               << "/U1" << 0L;
         }},
        {"a long for the path", [](Core_btagstream& s) { s << 2L << 7L << 0L; }},
        {"no count", [](Core_btagstream& s) { s << 2L << "/U1"; }},
        {"a uid before its name",
         [](Core_btagstream& s) { s << 2L << "/U1" << 1L << Core_uuid(true) << "I$1"; }},
        {"a count far above the entries",
         [](Core_btagstream& s) { s << 2L << "/U1" << LONG_MAX << "I$1" << Core_uuid(true); }},
    };
    auto keep = id_of("/N$4", NET);
    for (Foreign_case const& c : cases) {
        SCOPED_TRACE(c.name);
        Core_btagstream stream;
        c.write(stream);
        auto id = id_of("/N$4", NET);
        id->read(stream);
        EXPECT_TRUE(stream.failed());
        expect_same(*keep, *id);
    }
}

// A count below one is accepted as an empty list instead of failing the stream. With -1 the reader
// takes type, path and count, then stops, leaving "next" in place.
TEST_F(Passive_id_test, CountOfZeroOrLessReadsNoEntry) {
    for (long n : {0L, -1L, LONG_MIN}) {
        SCOPED_TRACE(n);
        Core_btagstream stream;
        stream << 2L << "/I$12" << n << "next";
        // Begins with two entries, so the empty list below shows that the old ones were dropped.
        auto id = id_of("/I$7/I$5", INST);
        id->read(stream);
        ASSERT_TRUE(stream.good());
        EXPECT_EQ(id->pathname().to_string(), "/I$12");
        EXPECT_THAT(entries_of(*id), IsEmpty());
        // What follows the record is left for the next reader.
        Core_sstr next;
        stream >> next;
        EXPECT_EQ(next.rstr().to_string(), "next");
    }
}

TEST_F(Passive_id_test, FailedStreamReadsNothing) {
    Core_btagstream stream;
    id_of("/I$12", INST)->write(stream);
    // Set after a complete record was written: the values are all there, and only the failed state
    // keeps read() from taking them.
    stream.fail();
    auto id = id_of("/N$4", NET);
    id->read(stream);
    EXPECT_EQ(id->pathname().to_string(), "/N$4");
    // The single entry is N$4's own, still there because nothing was replaced.
    EXPECT_EQ(entries_of(*id).size(), 1u);
}

}  // namespace
}  // namespace passive_id_test
