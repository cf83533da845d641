#include <gtest/gtest.h>

#include <string>

#include "chd/core/core_strrgy.h"
#include "chd/pelk/pelk_codes.h"

namespace {

struct Store_code {
    uint32_t code;
    int nargs;  // arguments the code carries, in order
};

// Every code of the object store, with the arguments its operations push.
Store_code const STORE_CODES[] = {
    {PELK_NOT_STORED, 1},      {PELK_NULL_OBJECT, 1},  {PELK_NO_STORE, 1}, {PELK_TYPE_MISMATCH, 2},
    {PELK_DAMAGED, 1},         {PELK_BAD_CONTENT, 1},  {PELK_LOCKED, 2},   {PELK_NO_FILE, 1},
    {PELK_SAVE_INCOMPLETE, 1}, {PELK_UNKNOWN_TYPE, 1},
    {PELK_STORE_MISSING, 1},   {PELK_STORE_OPEN_FAILED, 2}, {PELK_NOT_A_STORE, 2},
    {PELK_STORE_TRUNCATED, 2}, {PELK_STORE_SCHEMA, 2},      {PELK_STORE_CORRUPT, 2},
    {PELK_STORE_BUSY, 2},      {PELK_STORE_FAILED, 2},      {PELK_NOTHING_KEPT, 1},
    {PELK_STORE_REMOTE, 2},
    {PELK_PG_UNAVAILABLE, 1},  {PELK_PG_BAD_LOCATION, 2},   {PELK_PG_CONNECT_FAILED, 2},
    {PELK_PG_NOT_A_STORE, 2},  {PELK_PG_SCHEMA, 2},         {PELK_PG_CONNECTION_LOST, 2},
    {PELK_PG_FAILED, 2},       {PELK_WATCH_UNSUPPORTED, 1},
};

// A store code reported through the error manager must read as a sentence
// with its arguments, whatever catalogues are on the stack.
TEST(PelkCodes, EveryCodeHasABuiltInTextShowingItsArguments) {
    Core_strrgy_stk empty_stack;
    for (Store_code const& c : STORE_CODES) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_NE(Core_strrgy_file::core_catalogue().lookup(c.code), nullptr);
        Core_status st;
        if (c.nargs == 1) {
            st.push(c.code, "ARGONE");
        } else {
            st.push(c.code, "ARGONE", "ARGTWO");
        }
        std::string text = empty_stack.format(st, true).std_string();
        EXPECT_EQ(text.find("Message 0x"), std::string::npos);
        EXPECT_NE(text.find("ARGONE"), std::string::npos);
        EXPECT_EQ(text.find("ARGTWO") != std::string::npos, c.nargs == 2);

        Core_status bare;  // the empty-text argument of a fired fault point
        bare.push(c.code, "");
        text = empty_stack.format(bare, true).std_string();
        EXPECT_EQ(text.find("\"\""), std::string::npos) << text;
    }
}

}  // namespace
