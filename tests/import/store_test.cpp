// Importing into stores kept on disk: the design is stored whole, or not at all, and a new
// session opens what was stored.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "import_fixture.h"
#include "pelk/pelk.h"
#include "pelk/pelk_file_backend.h"
#include "pelk/pelk_sqlite_backend.h"

using namespace import_test;

namespace {

// Imports the committed netlist into a store on disk, once per kind of backend, and checks that
// the store ends up with the whole design or with none of it. No Yosys is needed. Opening the
// backend again on the same path stands for a new session, and the path is removed after each test
// so that the next one starts empty.
enum class Kind { SQLITE, FILES };

class Import_store : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        path = ::testing::TempDir() + "chd_import_store_" + std::to_string(::getpid()) +
               (GetParam() == Kind::SQLITE ? ".db" : ".d");
        json = read_text(std::string(CHD_IMPORT_FIXTURES) + "/small.json");
        ASSERT_FALSE(json.empty());
    }
    // The star stands outside the quotes so that the shell expands it and files SQLite may keep
    // beside the database go too.
    void TearDown() override { std::system(("rm -rf '" + path + "'*").c_str()); }

    std::shared_ptr<Pelk_backend> open_backend() {
        if (GetParam() == Kind::FILES)
            return std::make_shared<Pelk_file_backend>(path);
        Core_status status;
        auto b = Pelk_sqlite_backend::open(path, status);
        EXPECT_TRUE(b) << status.arg_text(0, 0) << status.arg_text(0, 1);
        return b;
    }
    // Names the store in the options instead of relying on a scope. built is local, so the
    // design's references are gone on return, and the viewpoint must be null exactly when the
    // import failed.
    bool import(Pelk_store& store, Core_status& status) {
        Chd_import_options options;
        options.store = &store;
        Orvo_built_design built;
        Chd_import_summary summary;
        bool ok = Chd_yosys_import::import_text(json, options, built, summary, status);
        EXPECT_EQ(ok, !built.viewpoint.null());
        return ok;
    }

    std::string path, json;
    Core_fault_scope faults;
};

TEST_P(Import_store, StoredWholeAndOpenedByANewSession) {
    {
        // The inner block ends the writing session before the reader opens the same path.
        Pelk_store store(open_backend(), "importer");
        Core_status status;
        ASSERT_TRUE(import(store, status)) << status.arg_text(0, 0);
    }
    Pelk_store reader(open_backend(), "reader");
    Pelk_store_scope scope(reader);
    EXPECT_EQ(reader.backend().paths().size(), 8u);  // seven models and the viewpoint
    Core_status status;
    Pelk_do__Ref top = reader.open(Core_rstr("/design/models/top"), status);
    ASSERT_FALSE(top.null()) << status.arg_text(0, 0);
    auto* sch = dynamic_cast<Orvo_schematic*>(top.get());
    ASSERT_NE(sch, nullptr);
    EXPECT_EQ(sch->insts().size(), 4u);
}

// The fourth object cannot be written: nothing of the design stays in the store.
TEST_P(Import_store, AFailedWriteLeavesNothingStored) {
    Pelk_store store(open_backend(), "importer");
    Core_fault::arm("pelk.write", 4, 0x7A010004, false);
    Core_status status;
    EXPECT_FALSE(import(store, status));
    EXPECT_EQ(status.code(), CHD_IMPORT_BUILD_FAILED);
    // The import reports its own code, but the status still holds the code of the write that
    // caused the failure.
    EXPECT_TRUE(status.contains(0x7A010004));
    EXPECT_TRUE(store.backend().paths().empty());
    EXPECT_EQ(store.object_count(), 0);
    // Disarms the fault; the same store must then take the whole design.
    Core_fault::reset();
    status.reset();
    EXPECT_TRUE(import(store, status)) << status.arg_text(0, 0);
    EXPECT_EQ(store.backend().paths().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Stores, Import_store, ::testing::Values(Kind::SQLITE, Kind::FILES),
                         [](auto const& info) {
                             return std::string(info.param == Kind::SQLITE ? "Sqlite" : "Files");
                         });

}  // namespace
