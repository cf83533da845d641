/*
 * Checks uids and the tagged byte stream by writing values with <<, handing the bytes to a second
 * stream and reading them back with >>. The values must match, or the stream must end up failed.
 * sample_stream writes one fixed record and read_sample reads it in the same order, so the two
 * have to change together; the truncation, bit-flip and file tests rely on both. A failed stream
 * stays failed, which is why most cases build a fresh reader. The uid tests stand apart and cover
 * text form, parsing, and draws across fork and threads.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "chd_test/end_child.h"
#include "chd/core/core.h"

namespace {

TEST(Core_uuid, NilNewCopyCompareAndText) {
    // False gives the nil uid, the same as default construction; true draws a new one.
    Core_uuid nil(false);
    Core_uuid dflt;
    EXPECT_TRUE(nil.is_nil());
    EXPECT_EQ(nil, dflt);
    EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");

    Core_uuid a(true);
    Core_uuid b(true);
    EXPECT_FALSE(a.is_nil());
    EXPECT_NE(a, b);
    EXPECT_TRUE(a != nil);
    Core_uuid copy(a);
    EXPECT_EQ(copy, a);
    EXPECT_FALSE(copy != a);
    dflt = b;
    EXPECT_EQ(dflt, b);
    EXPECT_EQ(a.bytes()[6] >> 4, 4);       // version 4
    EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant

    std::string text = a.to_string();
    EXPECT_EQ(text.size(), 36u);
    Core_uuid parsed;
    ASSERT_TRUE(Core_uuid::parse(text, parsed));
    EXPECT_EQ(parsed, a);
    // Parsing must take upper-case hex digits as well. The cast to unsigned char is needed because
    // toupper is undefined for negative char values.
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(Core_uuid::parse(text, parsed));
    EXPECT_EQ(parsed, a);
}

TEST(Core_uuid, ParseRejectsMalformedTextAndLeavesTargetAlone) {
    // The target starts as a real uid, not nil, so a parser that cleared it or stored a partial
    // result before failing would be noticed.
    Core_uuid keep(true);
    Core_uuid target = keep;
    // After the first entry: one digit short (35 characters), one too many (37), an underscore for
    // a hyphen, a letter outside hex, and a hyphen one place late with the length still 36.
    char const* bad[] = {"",
                         "00000000-0000-0000-0000-00000000000",
                         "00000000-0000-0000-0000-0000000000000",
                         "00000000_0000-0000-0000-000000000000",
                         "0000000g-0000-0000-0000-000000000000",
                         "000000000-000-0000-0000-000000000000"};
    for (char const* t : bad) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(Core_uuid::parse(t, target));
        EXPECT_EQ(target, keep);
    }
    EXPECT_FALSE(Core_uuid::parse(Core_rstr(), target));
}

TEST(Core_uuid, ManyNewUuidsAreDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        seen.insert(Core_uuid(true).to_string());
    }
    // The set drops duplicates, so a repeated uid would show as a size below 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

// Uids come from a block of random bytes drawn ahead: a process made by fork must not draw
// the same uids as its parent, nor two threads the same.
TEST(Core_uuid, AForkedChildAndOtherThreadsDrawUidsOfTheirOwn) {
    Core_uuid const before(true);  // the parent's block is drawn, with uids left in it
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child inherits a copy of the parent's memory, including uids drawn but not yet used. If
    // it went on with that block, its next uid would equal the parent's next one.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string const text = Core_uuid(true).to_string();
        ssize_t const n = write(fds[1], text.data(), text.size());
        // The child has to end here; returning would let it run the remaining tests as a second
        // process. Code 0 tells the parent that the whole text was written.
        chd_test::end_child(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    // With its own write end closed, the parent's read gets end of file instead of blocking if the
    // child dies before writing.
    close(fds[1]);
    std::string const parent = Core_uuid(true).to_string();
    char buffer[64] = {};
    ssize_t const n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(n, 36);
    EXPECT_NE(std::string(buffer, 36), parent);
    EXPECT_NE(std::string(buffer, 36), before.to_string());

    std::string other;
    // Joined at once, so the text is complete before it is compared and needs no lock.
    std::thread([&other] { other = Core_uuid(true).to_string(); }).join();
    EXPECT_NE(other, parent);
    EXPECT_NE(other, Core_uuid(true).to_string());
}

// Writes one value of each kind (and the limits of long).
Core_btagstream sample_stream(Core_uuid const& id) {
    Core_btagstream out;
    // A null text and a non-null text of length 0 are both written because the reader has to tell
    // them apart. The final 5 is read back into an int.
    out << 42L << -7L << LONG_MIN << LONG_MAX << Core_rstr("/TOP/I$1(2)") << Core_rstr()
        << Core_rstr("") << id << 5L;
    return out;
}

TEST(Core_btagstream, RoundTripOfEveryType) {
    Core_uuid id(true);
    Core_btagstream out = sample_stream(id);
    EXPECT_TRUE(out.good());
    Core_btagstream in(out.bytes());

    long a = 0, b = 0, lo = 0, hi = 0;
    Core_sstr path, null_text(Core_heap::misc_heap()), empty;
    Core_uuid got;
    int small = 0;
    in >> a >> b >> lo >> hi >> path >> null_text >> empty >> got >> small;
    ASSERT_TRUE(in.good());
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(a, 42);
    EXPECT_EQ(b, -7);
    EXPECT_EQ(lo, LONG_MIN);
    EXPECT_EQ(hi, LONG_MAX);
    EXPECT_STREQ(path.str(), "/TOP/I$1(2)");
    EXPECT_TRUE(null_text.is_null());
    EXPECT_FALSE(empty.is_null());
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(got, id);
    EXPECT_EQ(small, 5);  // a long read back as an int
}

TEST(Core_btagstream, LongsReadAsIntWhenTheyFitOtherwiseTheStreamFails) {
    long const fits[] = {0, 1, -1, INT_MAX, INT_MIN};
    for (long v : fits) {
        Core_btagstream out;
        out << v;
        Core_btagstream in(out.bytes());
        int got = 99;
        in >> got;
        EXPECT_TRUE(in.good()) << v;
        EXPECT_EQ(got, v);
    }
    // The first values past each end of int. The cast comes before the addition, which would
    // overflow if done in int, so the test needs a long wider than int.
    long const too_big[] = {static_cast<long>(INT_MAX) + 1, static_cast<long>(INT_MIN) - 1,
                            LONG_MAX};
    for (long v : too_big) {
        Core_btagstream out;
        out << v << 1L;
        Core_btagstream in(out.bytes());
        // 99 marks an untouched target: a value cut down to int and stored before the range check
        // would replace it.
        int got = 99;
        long after = 0;
        in >> got >> after;
        EXPECT_TRUE(in.failed()) << v;
        EXPECT_EQ(got, 99);
        EXPECT_EQ(after, 0);  // nothing after a failure is read
    }
}

TEST(Core_btagstream, WrongTypeFailsAndLeavesTargetsUnchanged) {
    Core_btagstream out;
    out << Core_rstr("text") << 3L;
    Core_btagstream in(out.bytes());
    long v = 11;
    in >> v;
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(v, 11);
    Core_sstr s(nullptr, "keep");
    in >> s;  // failed stays failed
    EXPECT_STREQ(s.str(), "keep");
    // Reading resumes at the record that failed, so the text comes first and the 3 after it. Had
    // the failed read skipped the text, s would have met the long.
    in.clear_failure();
    in >> s >> v;  // the position did not move on the failed read
    EXPECT_TRUE(in.good());
    EXPECT_STREQ(s.str(), "text");
    EXPECT_EQ(v, 3);

    Core_btagstream empty;
    Core_uuid id(true);
    Core_uuid before = id;
    empty >> id;
    EXPECT_TRUE(empty.failed());
    EXPECT_EQ(id, before);
}

// Reads the sample record back from damaged bytes; it must never crash and
// must either fail or (never, with a checksum per value) read a wrong value.
void read_sample(std::string const& bytes, Core_uuid const& id, bool& failed, bool& wrong) {
    Core_btagstream in(bytes);
    long a = 0, b = 0, lo = 0, hi = 0;
    Core_sstr path, null_text, empty;
    Core_uuid got;
    int small = 0;
    in >> a >> b >> lo >> hi >> path >> null_text >> empty >> got >> small;
    failed = in.failed();
    // A value counts as wrong only if the stream claims success; after a failure the later targets
    // still hold their initial values.
    wrong = !failed && (a != 42 || b != -7 || lo != LONG_MIN || hi != LONG_MAX ||
                        Core_rstr(path) != Core_rstr("/TOP/I$1(2)") || !null_text.is_null() ||
                        empty.is_null() || got != id || small != 5);
}

TEST(Core_btagstream, TruncationAtEveryOffsetFails) {
    Core_uuid id(true);
    std::string bytes = sample_stream(id).bytes();
    // Cuts that fall exactly between two records are included. There the earlier values read well
    // and the failure comes from the next one being absent.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        bool failed = false, wrong = false;
        read_sample(bytes.substr(0, n), id, failed, wrong);
        EXPECT_TRUE(failed) << "truncated to " << n;
    }
}

TEST(Core_btagstream, EveryBitFlipIsDetected) {
    Core_uuid id(true);
    std::string bytes = sample_stream(id).bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = bytes;
            // The mask has a single bit set: for bit 3 it is 8, which turns the tag 'S' (0x53)
            // into 0x5B.
            damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
            bool failed = false, wrong = false;
            read_sample(damaged, id, failed, wrong);
            EXPECT_TRUE(failed) << "byte " << i << " bit " << bit;
            EXPECT_FALSE(wrong);
        }
    }
}

TEST(Core_btagstream, ForeignBytesAndHugeLengthsFailWithoutAllocating) {
    // Tag first, then a four-byte length with the low byte first. Explicit sizes are passed to
    // std::string because a literal with zero bytes would otherwise be cut at the first one.
    std::string garbage[] = {
        std::string(),
        std::string("hello world, not a stream"),
        std::string("S\xff\xff\xff\xff", 5) + std::string(4, '\0'),  // 4 GB string claimed
        std::string("S\xf0\xff\xff\x7f", 5) + std::string(100, 'x'),
        std::string("Q\x00\x00\x00\x00\x00\x00\x00\x00", 9),         // unknown tag
        std::string("L\x04\x00\x00\x00", 5) + std::string(8, '\0'),  // long of 4 bytes
    };
    for (std::string const& g : garbage) {
        Core_btagstream in(g);
        Core_sstr s;
        in >> s;
        EXPECT_TRUE(in.failed());
        // Each type gets its own reader, since the failure of the string read would make the later
        // reads fail whatever they did.
        Core_btagstream in2(g);
        long v = 0;
        in2 >> v;
        EXPECT_TRUE(in2.failed());
        Core_btagstream in3(g);
        Core_uuid id;
        in3 >> id;
        EXPECT_TRUE(in3.failed());
    }
}

TEST(Core_btagstream, StringHoldingNulBytesIsRejected) {
    std::string payload("a\0b", 3);
    std::string rec = "S";
    rec += std::string("\x03\x00\x00\x00", 4) + payload;
    // The record is built by hand with a matching checksum over tag, length and payload, so the
    // zero byte in the text is what is left to refuse.
    uint32_t crc = Core_btagstream::crc32(rec.data(), rec.size());
    for (int i = 0; i < 4; ++i) {
        // The checksum is appended low byte first: 0xCBF43926 would go out as 26 39 F4 CB.
        rec.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    }
    Core_btagstream in(rec);
    Core_sstr s(nullptr, "keep");
    in >> s;
    EXPECT_TRUE(in.failed());
    EXPECT_STREQ(s.str(), "keep");
}

TEST(Core_btagstream, StringHoldingNulBytesIsNotWritten) {
    // What the reader refuses is refused at the writer, so a written record always reads back.
    Core_btagstream out;
    out << 1L;
    // An unchanged size afterwards shows that the refused text left no partial record behind the
    // good one.
    std::size_t const size = out.size();
    out << Core_rstr(std::string("a\0b", 3));
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.size(), size);
}

TEST(Core_btagstream, FileLargerThanTheCallerAcceptsIsNotRead) {
    std::string const path = ::testing::TempDir() + "btagstream_bound";
    Core_btagstream out;
    out << Core_rstr(std::string(1000, 'x'));
    Core_status st;
    ASSERT_TRUE(out.save_file(Core_rstr(path), st));
    Core_btagstream in;
    // The last argument is the largest file size accepted, in bytes; the 1000 characters alone
    // exceed 100. The refusal must leave the stream empty as well as failed.
    EXPECT_FALSE(in.load_file(Core_rstr(path), st, 100));
    EXPECT_EQ(st.code(), CORE_STREAM_FAILED);
    EXPECT_EQ(st.arg_text(0, 1), "file too large");
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(in.size(), 0u);
    Core_status ok;
    // A limit equal to the file's size is enough, and a stream that refused a load can be loaded
    // again.
    EXPECT_TRUE(in.load_file(Core_rstr(path), ok, out.size()));
    EXPECT_EQ(in.bytes(), out.bytes());
    std::remove(path.c_str());
}

TEST(Core_btagstream, FailedWriterWritesNothingMore) {
    Core_btagstream out;
    out << 1L;
    std::size_t size = out.size();
    out.fail();
    out << 2L << Core_rstr("x");
    EXPECT_EQ(out.size(), size);
    // Clearing drops the bytes and the failure together, whereas clear_failure keeps the bytes so
    // that reading can go on.
    out.clear();
    EXPECT_TRUE(out.good());
    EXPECT_EQ(out.size(), 0u);
}

TEST(Core_btagstream, FileRoundTripAndMissingFile) {
    Core_uuid id(true);
    Core_btagstream out = sample_stream(id);
    std::string path = ::testing::TempDir() + "core_btagstream_test.bin";
    Core_status st;
    ASSERT_TRUE(out.save_file(path.c_str(), st));
    Core_btagstream in;
    ASSERT_TRUE(in.load_file(path.c_str(), st));
    EXPECT_FALSE(st.holds_error());
    EXPECT_EQ(in.bytes(), out.bytes());
    bool failed = false, wrong = false;
    read_sample(in.bytes(), id, failed, wrong);
    EXPECT_FALSE(failed);
    std::remove(path.c_str());

    Core_btagstream missing;
    EXPECT_FALSE(missing.load_file("/nonexistent/dir/file.bin", st));
    EXPECT_EQ(st.code(), CORE_STREAM_FAILED);
    // Argument 0 of the error is the path; argument 1, checked in the size test, is the reason.
    EXPECT_EQ(st.arg_text(0, 0), "/nonexistent/dir/file.bin");
    EXPECT_TRUE(missing.failed());
    EXPECT_FALSE(out.save_file("/nonexistent/dir/file.bin", st));
}

TEST(Core_btagstream, Crc32KnownValue) {
    // This is the well-known check value of the common CRC-32 for the digits 1 to 9; a change of
    // polynomial or bit order would alter it and make stored streams unreadable.
    EXPECT_EQ(Core_btagstream::crc32("123456789", 9), 0xCBF43926u);
}

}  // namespace
