// The backend that keeps stored entries in files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"

namespace {

namespace fs = std::filesystem;

// Checks the backend that keeps each stored path in a file of its own, from the naming of files to
// writing, reading and repair. Tests open a backend on a fresh temporary directory, put entries
// directly or through a store and its models, then often change the files behind the backend's
// back and read again. A file that exists but cannot be read properly comes back as a damaged
// entry, not as a missing one. Where an earlier version was kept as a backup, that version is what
// a reader or a salvage gets.
class PelkFileBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pelk_test_XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer it is given, so the pattern must be
        // writable and dir can be taken from it only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(dir, ec);
    }

    std::shared_ptr<Pelk_file_backend> backend() {
        // Each call gives a new object over the same directory, so two calls act like two runs of
        // a program. Tests write files straight into the store directory after this, so
        // constructing the backend has to create it.
        return std::make_shared<Pelk_file_backend>(dir + "/store");
    }

    std::string dir;
};

TEST_F(PelkFileBackend, EscapedNamesRoundTrip) {
    // Besides a plain path, these cover a space, the escape character itself, dots, the empty
    // path, punctuation and bytes outside printable ASCII.
    char const* const paths[] = {"/lib/top", "/a b/%x/..", "", "I$12(3)", "\xff\x01"};
    for (char const* p : paths) {
        std::string const name = Pelk_file_backend::escape(p);
        for (char c : name) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '-' ||
                        c == '_')
                << p;
        }
        std::string back;
        ASSERT_TRUE(Pelk_file_backend::unescape(name, back)) << p;
        EXPECT_EQ(back, p);
    }
    // Set beforehand to show that a refused name leaves the output alone, even one like %2fX%2F,
    // whose first escape is good and whose last is not.
    std::string out = "unchanged";
    // Only the spelling escape writes names a path: upper-case digits and escaped plain
    // characters are other files, not a second name of one entry.
    for (char const* bad : {"%", "%4", "%zz", "a/b", "a.b", "%2Fx", "%2fX%2F", "%61", "%5f"}) {
        EXPECT_FALSE(Pelk_file_backend::unescape(bad, out)) << bad;
    }
    EXPECT_EQ(out, "unchanged");
}

TEST_F(PelkFileBackend, EntriesOutliveTheBackendObject) {
    Core_uuid uid, version;
    {
        // The store, the model and this backend all end with the block, so whatever is read
        // afterwards must come from the files.
        auto files = backend();
        ASSERT_TRUE(files->ok());
        Pelk_store store(files, "tool A");
        Pelk_ref<Test_model> m(new Test_model("/lib/cells/nand2", &store));
        m->number = 12;
        m->text = "text";  // the content bytes hold NULs all the same
        Core_status status;
        m->write(status);
        ASSERT_FALSE(status.holds_error());
        uid = m->uid();
        version = m->version();
    }
    Pelk_store later(backend(), "tool B");  // as another run would
    EXPECT_EQ(later.backend().paths(), (std::vector<std::string>{"/lib/cells/nand2"}));
    Core_status status;
    Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(later.open("/lib/cells/nand2", status));
    ASSERT_FALSE(m.null());
    EXPECT_EQ(m->number, 12);
    EXPECT_EQ(m->text, "text");
    EXPECT_EQ(m->uid(), uid);
    EXPECT_EQ(m->version(), version);
}

TEST_F(PelkFileBackend, DamagedFileIsSalvagedFromItsBackup) {
    auto files = backend();
    Pelk_store store(files, "tool A");
    Pelk_store_scope scope(store);
    Pelk_ref<Test_model> m(new Test_model("/lib/vpt"));
    Core_status status;
    m->number = 1;
    m->write(status);
    Core_uuid const first = m->version();
    // The second write turns the version holding 1 into the backup, and that is the only copy
    // salvage can fall back on once the current file is cut.
    m->number = 2;
    m->write(status);
    ASSERT_FALSE(status.holds_error());

    {  // the stored file loses its tail
        std::string const file = files->file_of("/lib/vpt");
        // Five bytes off the end are enough: the entry no longer reads as complete, and the lock
        // below is refused as damaged.
        fs::resize_file(file, fs::file_size(file) - 5);
    }
    Core_status lock;
    EXPECT_TRUE(m->lock(0, lock, 0, 0).null());
    EXPECT_EQ(lock.code(), PELK_DAMAGED);

    Core_status salvage;
    Pelk_do::salvage("/lib/vpt", Pelk_idable__Pelk_type_rep, false, salvage, nullptr);
    ASSERT_FALSE(salvage.holds_error());
    Core_status again;
    EXPECT_FALSE(m->lock(0, again, 0, 0).null());

    // The last good version is back; the lost one is still in memory.
    Core_uuid stored;
    Pelk_do::do_current_sequence_number(m, status, stored, nullptr, nullptr);
    EXPECT_EQ(stored, first);
    EXPECT_TRUE(stored != m->version());
    // Until this load the model still holds number 2 and the lost version; loading replaces them
    // with the salvaged entry, where number is 1.
    ASSERT_TRUE(m->load_stored(status));
    EXPECT_EQ(m->number, 1);
}

TEST_F(PelkFileBackend, ForeignFileWithoutBackupCannotBeSalvaged) {
    auto files = backend();
    {
        std::ofstream foreign(files->file_of("/lib/x"), std::ios::binary);
        foreign << "not an entry";
    }
    Pelk_entry entry;
    // The call returns true because a file is there; that it holds no entry shows only in the
    // damaged mark and the empty type name.
    ASSERT_TRUE(files->get("/lib/x", entry));
    EXPECT_TRUE(entry.damaged);
    EXPECT_EQ(entry.type_name, "");
    Pelk_store store(files);
    Pelk_store_scope scope(store);
    Core_status status;
    // No type name could be read and there is no backup to supply one, so salvage ends in a type
    // mismatch instead of a repair.
    Pelk_do::salvage("/lib/x", Pelk_do__Pelk_type_rep, false, status, nullptr);
    EXPECT_EQ(status.code(), PELK_TYPE_MISMATCH);
    Core_status open;
    EXPECT_TRUE(store.open("/lib/x", open).null());
    EXPECT_EQ(open.code(), PELK_DAMAGED);
}

TEST_F(PelkFileBackend, OnePathIsListedOnceWhateverFilesLieBesideIt) {
    auto files = backend();
    Pelk_entry e;
    e.type_name = "pelk_idable";
    e.content = "x";
    files->put("/x", e);
    ASSERT_TRUE(fs::exists(dir + "/store/%2fx.pelk"));
    // Both copies would decode to /x as well, since %2F is a slash and %78 is an x, but escape
    // writes neither spelling, so the listing must pass over them.
    fs::copy_file(dir + "/store/%2fx.pelk", dir + "/store/%2Fx.pelk");
    fs::copy_file(dir + "/store/%2fx.pelk", dir + "/store/%2f%78.pelk");
    EXPECT_EQ(files->paths(), std::vector<std::string>{"/x"});
}

TEST_F(PelkFileBackend, HugeOrForeignFilesAreRefusedBeforeTheyAreRead) {
    struct Case {
        char const* what;
        std::string head;  // the file's first bytes
        std::uintmax_t size;
    };
    // Produces the opening bytes of a genuine entry, so that a case using them whole is refused
    // for its size and not for a wrong start.
    Core_btagstream magic;
    magic << Core_rstr("pelk entry") << 1L;
    Case const cases[] = {
        // A sparse file: no disk space, and a whole read would take seconds and a gigabyte.
        {"a 1 GiB file with the entry header", magic.bytes(), std::uintmax_t(1) << 30},
        {"a 1 GiB foreign file", "not an entry", std::uintmax_t(1) << 30},
        {"a file just over the bound", magic.bytes(), Pelk_file_backend::MAX_FILE_BYTES + 1},
        {"a header cut short", magic.bytes().substr(0, 7), 7},
        {"an empty file", "", 0},
    };
    auto files = backend();
    Pelk_store store(files);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const file = files->file_of("/lib/big");
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c.head;
        }
        // Growing the file fills the rest with zeros without writing them; for the short header
        // and the empty file the size already fits and nothing changes.
        fs::resize_file(file, c.size);
        Pelk_entry entry;
        ASSERT_TRUE(files->get("/lib/big", entry));
        EXPECT_TRUE(entry.damaged);
        EXPECT_TRUE(entry.content.empty());
        Core_status status;
        EXPECT_TRUE(store.lock_path("/lib/big", status).get() == nullptr);
        EXPECT_EQ(status.code(), PELK_DAMAGED);
        fs::remove(file);
    }
}

TEST_F(PelkFileBackend, WhatCannotBeReadBackIsNotWritten) {
    auto files = backend();
    Pelk_entry good;
    good.type_name = "pelk_idable";
    // The length is given because a plain literal would end at the NUL: 5 bytes, the NUL and 8
    // more make 14.
    good.content = std::string("bytes\0with NUL", 14);  // content may hold any byte
    files->put("/lib/n", good);
    Pelk_entry back;
    ASSERT_TRUE(files->get("/lib/n", back));
    EXPECT_FALSE(back.damaged);
    EXPECT_EQ(back.content, good.content);
    Pelk_entry bad = good;
    bad.type_name = std::string("pelk\0idable", 11);
    // Unlike content, a type name may not hold a NUL. This put is dropped as a whole, so the read
    // below still finds the entry written before it.
    files->put("/lib/n", bad);
    ASSERT_TRUE(files->get("/lib/n", back));
    EXPECT_EQ(back.type_name, "pelk_idable");  // the earlier entry stays
}

TEST_F(PelkFileBackend, RemoveAndFlagsWorkOnFiles) {
    auto files = backend();
    Pelk_entry e;
    e.type_name = "test_model";
    e.content = "abc";
    files->put("/p", e);
    EXPECT_TRUE(files->contains("/p"));
    EXPECT_TRUE(files->set_damaged("/p", true));
    Pelk_entry back;
    ASSERT_TRUE(files->get("/p", back));
    // Marking an entry damaged changes the mark alone; the content stays readable.
    EXPECT_TRUE(back.damaged);
    EXPECT_EQ(back.content, "abc");
    EXPECT_TRUE(files->remove("/p"));
    EXPECT_FALSE(files->contains("/p"));
    EXPECT_FALSE(files->get("/p", back));
    // Once the entry is gone, setting a mark or removing it again reports false and does not
    // create anything.
    EXPECT_FALSE(files->set_damaged("/p", false));
    EXPECT_FALSE(files->remove("/p"));
}

}  // namespace

namespace {

// Fills a string from a simple number sequence, so one seed always gives the same bytes and
// neighbouring chunks differ. Unsigned overflow wraps by definition. With seed 1 and 32-bit
// unsigned, x becomes 1103527590, and bits 16 to 23 give the first byte, 0xC6.
std::string bytes_of(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

Pelk_entry large_entry(std::size_t size, unsigned seed) {
    Pelk_entry e;
    e.type_name = "Test_model";
    e.uid = Core_uuid(true);
    e.version = Core_uuid(true);
    e.content = bytes_of(size, seed);
    return e;
}

}  // namespace

// A content longer than a chunk is kept in chunk records, each with its check: it reads back
// whole however large (past the size a file of one record may have), and damage of any chunk
// is damage of the entry, with the backup's version offered for salvage.
TEST_F(PelkFileBackend, LargeContentsAreKeptInCheckedChunks) {
    auto files = backend();
    // Each content byte takes two digits in the file, so half the bound plus a third of a chunk is
    // sure to give a file larger than MAX_FILE_BYTES.
    std::size_t const large = Pelk_file_backend::MAX_FILE_BYTES / 2 + PELK_CHUNK_BYTES / 3;
    Pelk_entry const first = large_entry(large, 1);
    // Three full chunks and a last one of 5 bytes, which gives the damage cases below a short
    // final record to aim at.
    Pelk_entry const second = large_entry(3 * PELK_CHUNK_BYTES + 5, 2);
    files->put("/lib/big", first);
    Pelk_entry back;
    ASSERT_TRUE(files->get("/lib/big", back));
    EXPECT_FALSE(back.damaged);
    EXPECT_TRUE(back.content == first.content);
    EXPECT_EQ(back.version, first.version);
    EXPECT_GT(fs::file_size(files->file_of("/lib/big")), Pelk_file_backend::MAX_FILE_BYTES);

    EXPECT_TRUE(files->remove("/lib/big"));

    Pelk_entry const first_small = large_entry(2 * PELK_CHUNK_BYTES + 1, 3);
    files->put("/lib/big", first_small);
    files->put("/lib/big", second);  // the first is the backup now
    ASSERT_TRUE(files->get("/lib/big", back));
    EXPECT_TRUE(back.content == second.content);
    std::string const file = files->file_of("/lib/big");
    // Keeps the intact file's bytes; every damaged variant is made from this copy, and it is
    // written back at the end.
    std::string const sound = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    // A record is 5 bytes, then two digits for each content byte, then 4 closing bytes. The last
    // one is therefore 5 + 10 + 4 = 19 bytes long.
    std::size_t const record = 5 + 2 * PELK_CHUNK_BYTES + 4;
    std::size_t const last = 5 + 2 * 5 + 4;             // the last chunk: 5 bytes
    // Counted back from the end, so the test need not know how long the part before the chunks is.
    std::size_t const chunks_at = sound.size() - 3 * record - last;
    struct Case {
        char const* name;
        std::string bytes;
    };
    // Swaps the character for 0, or for 1 if it was 0 already, so the byte is certain to change
    // while the file keeps its length.
    auto flipped = [&](std::size_t at) {
        std::string b = sound;
        b[at] = b[at] == '0' ? '1' : '0';
        return b;
    };
    Case const cases[] = {
        {"a digit of the first chunk", flipped(chunks_at + 5 + 7)},
        {"a digit of the last chunk", flipped(sound.size() - 4 - 3)},
        {"a chunk's check", flipped(chunks_at + record + record - 2)},
        {"the last chunk lost", sound.substr(0, sound.size() - last)},
        {"cut inside a chunk", sound.substr(0, chunks_at + record + 100)},
        {"a chunk too many", sound + sound.substr(chunks_at, record)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Only the current file is overwritten, and truncating it leaves no old tail behind a
            // shorter variant. The backup stays untouched, so every case can be answered from it.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        }
        ASSERT_TRUE(files->get("/lib/big", back));
        EXPECT_TRUE(back.damaged);
        EXPECT_TRUE(back.content == first_small.content) << "the backup's version is offered";
    }
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(sound.data(), static_cast<std::streamsize>(sound.size()));
    }
    // With the intact bytes back the entry is sound again: damage is judged from the file at each
    // read, not remembered from the cases before.
    ASSERT_TRUE(files->get("/lib/big", back));
    EXPECT_FALSE(back.damaged);
}
