// A store file in a temporary directory, shared by the processes of a test, that holds one
// model at "/lib/vpt" to lock and write.
#ifndef TESTS_PLATFORM_PELK_SHARED_STORE_FIXTURE_H
#define TESTS_PLATFORM_PELK_SHARED_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"
#include "chd_test/store_process_util.h"

class Shared_store_test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        Pelk_store store(sqlite_test::open_store(file()), "set-up");
        Pelk_store_scope scope(store);
        Pelk_ref<Test_model> vpt(new Test_model(Core_rstr("/lib/vpt")));
        Core_status st;
        vpt->write(st);
        ASSERT_FALSE(st.holds_error());
    }
    std::string file() const { return dir_.file("shared.store"); }

    sqlite_test::Temp_dir dir_;
};

#endif
