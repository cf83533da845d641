// The completing save step, files and the reference scanner.
#include <gtest/gtest.h>

#include <vector>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"

namespace {

// Exercises three parts of the object layer against a fresh store for each test: finishing a save,
// deriving a file's directory from a path, and stepping through an object's references. The save
// test moves one model through unwritten, written, overtaken and damaged states, so its steps
// depend on their order. The scanner tests cover empty positions, a list that changes during the
// scan, and ownership of the scanned object.
class PelkObject : public ::testing::Test {
  protected:
    Pelk_store store;
    // Declared after the store it refers to, so it is destroyed first.
    Pelk_store_scope scope{store};
};

TEST_F(PelkObject, CompleteSaveAcceptsOnlyTheVersionJustWritten) {
    Pelk_ref<Test_model> m(new Test_model("/lib/vpt"));
    Core_status s0;
    m->complete_save(s0, true);
    EXPECT_EQ(s0.code(), PELK_NOT_STORED);  // nothing written yet

    Core_status status;
    m->write(status);
    m->complete_save(status, true);
    EXPECT_FALSE(status.holds_error());
    EXPECT_EQ(m->completed_saves(), 1);

    store.touch("/lib/vpt", status);  // someone else stored after our write
    Core_status s1;
    m->complete_save(s1, true);
    EXPECT_EQ(s1.code(), PELK_SAVE_INCOMPLETE);

    // Writing again makes the stored version the model's own, which leaves the damage as the only
    // reason for the next refusal.
    m->write(status);
    store.set_damaged("/lib/vpt", true);
    Core_status s2;
    m->complete_save(s2, true);
    EXPECT_EQ(s2.code(), PELK_DAMAGED);
    // Still 1: neither refused call counted as a completed save.
    EXPECT_EQ(m->completed_saves(), 1);
}

TEST_F(PelkObject, FileLocationIsTheDirectoryOfThePath) {
    struct Case {
        char const* path;
        char const* location;
        char const* name;
    };
    Case const cases[] = {
        {"/lib/ba/annot1", "/lib/ba", "annot1"},
        {"/top", "", "top"},
        {"plain", "", "plain"},
    };
    for (Case const& c : cases) {
        Pelk_do__Ref o(new Pelk_do(c.path));
        Core_status status;
        Pelk_file_ptr f = o->file(status);
        ASSERT_FALSE(f.null()) << c.path;
        EXPECT_STREQ(f->location().str(), c.location) << c.path;
        EXPECT_STREQ(f->path().str(), c.path);
        EXPECT_STREQ(o->name().str(), c.name);
    }
    Pelk_do__Ref loose(new Pelk_do());
    Core_status status;
    EXPECT_TRUE(loose->file(status).null());
    EXPECT_EQ(status.code(), PELK_NO_FILE);
}

TEST_F(PelkObject, ScannerVisitsEveryPositionAndEndsAtZero) {
    Pelk_do__Ref vpt(new Pelk_do("/lib/vpt"));
    Pelk_do__Ref a(new Pelk_do("/lib/a"));
    Pelk_do__Ref b(new Pelk_do("/lib/b"));
    vpt->add_reference(a);
    vpt->add_reference(Pelk_do__Ref());  // an empty position
    vpt->add_reference(b);

    Pelk_do_reference_scanner scan(vpt);
    EXPECT_EQ(scan.position(), 0);
    std::vector<long> positions;
    std::vector<Pelk_do*> seen;
    while (scan.advance()) {
        positions.push_back(scan.position());
        Pelk_do__Ref r = scan.current();
        // A null reference does not mean the end, only a false advance() does: position 2 is
        // recorded in positions but adds nothing to seen.
        if (r.null())
            continue;  // skippable
        seen.push_back(r.get());
    }
    EXPECT_EQ(positions, (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(seen, (std::vector<Pelk_do*>{a.get(), b.get()}));
    EXPECT_EQ(scan.position(), 0);
    EXPECT_FALSE(scan.advance());  // stays at the end
    EXPECT_TRUE(scan.current().null());

    scan.reset();
    EXPECT_TRUE(scan.advance());
    EXPECT_TRUE(scan.current() == a);
    // The scan stands at position 1 of 3; with the list now empty, advance() must end instead of
    // moving to position 2 by an earlier count.
    vpt->clear_references();  // the object changes under the scan
    EXPECT_FALSE(scan.advance());
    EXPECT_EQ(scan.position(), 0);
}

TEST_F(PelkObject, ScannerOverNothingEndsAtOnce) {
    Pelk_do_reference_scanner none{Pelk_do__Ref()};
    EXPECT_FALSE(none.advance());
    EXPECT_EQ(none.position(), 0);
    Pelk_do_reference_scanner empty{Pelk_do__Ref(new Pelk_do("/lib/e"))};
    EXPECT_FALSE(empty.advance());
    // Positions count from 1, so with no references even 1 is out of range, and it gives null just
    // as a negative one does.
    EXPECT_TRUE(empty.object()->referenced_object(1).null());
    EXPECT_TRUE(empty.object()->referenced_object(-5).null());
}

TEST_F(PelkObject, ScannerKeepsTheScannedObjectAlive) {
    long const live = Test_model::live;
    // On the heap so that the scanner outlives the block's reference and can be destroyed before
    // the last count.
    Pelk_do_reference_scanner* scan = nullptr;
    {
        Pelk_do__Ref m(new Test_model("/lib/m"));
        m->add_reference(Pelk_do__Ref(new Test_model("/lib/child")));
        scan = new Pelk_do_reference_scanner(m);
    }
    // Both models live on through one chain: the scanner holds the parent and the parent holds the
    // child.
    EXPECT_EQ(Test_model::live, live + 2);
    EXPECT_TRUE(scan->advance());
    EXPECT_STREQ(scan->current()->name().str(), "child");
    delete scan;
    EXPECT_EQ(Test_model::live, live);
}

}  // namespace
