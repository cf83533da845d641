// The command-line tool: four facts on a good netlist, one error line and exit code 1 on a bad one.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ios>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_sqlite_backend.h"

namespace {

// The exit code keeps its -1 when the tool could not be started or was ended by a signal, so no
// check for 0, 1 or 2 can pass by accident.
struct Tool_run {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs the tool through the shell with args pasted in unquoted: the shell splits them at spaces
// and strips quotes, so a caller can pass an empty argument as "".
Tool_run run_tool(std::string const& args) {
    Tool_run r;
    std::string cmd = std::string(CHD_IMPORT_TOOL) + " " + args + " 2>&1";
    // A null here means that no shell could be started; a program the shell cannot find shows up
    // as exit code 127 instead.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // Closing waits for the command and yields a wait status, not the exit code itself, hence the
    // unpacking below. The output is read to its end first, so the tool is not cut off while still
    // writing.
    int st = ::pclose(p);
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The process id keeps test runs side by side apart, and name keeps the netlists of one run apart.
std::string temp_netlist(std::string const& name, std::string const& text) {
    std::string path = ::testing::TempDir() + "chd_import_tool_" + std::to_string(::getpid()) +
                       "_" + name + ".json";
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the tool is started on it.
    std::ofstream(path) << text;
    return path;
}

// The tool is built with the command-line tools (CHD_BUILD_TOOLS).
#define SKIP_WITHOUT_TOOL()                                       \
    if (std::string(CHD_IMPORT_TOOL).empty())                     \
    GTEST_SKIP() << "chd-import is not built (CHD_BUILD_TOOLS)"

TEST(Import_tool, PrintsTheFourFacts) {
    // The skip returns from the enclosing function, so it has to stand in the test body itself,
    // ahead of the first run.
    SKIP_WITHOUT_TOOL();
    Tool_run r = run_tool(std::string(CHD_IMPORT_FIXTURES) + "/small.json");
    EXPECT_EQ(r.exit_code, 0);
    // Standard error is part of the output, so a stray warning would fail this comparison too.
    EXPECT_EQ(r.output, "models: 7\ninstances: 16\nnets: 48\ndepth: 3\n");
}

// A netlist or store refused: exit code 1; one that cannot be used at all: 2.
TEST(Import_tool, BadInputGivesOneErrorLine) {
    SKIP_WITHOUT_TOOL();
    struct {
        char const* name;
        std::string args;
        char const* says;
        int exit_code;
    } const cases[] = {
        {"truncated", std::string(CHD_IMPORT_FIXTURES) + "/truncated.json", "not valid JSON at byte", 1},
        {"missing", "/nonexistent/netlist.json", "cannot be read", 2},
        {"no_top", temp_netlist("no_top", R"({"modules": {"a": {}, "b": {}}})"), "no top module", 1},
        {"unknown_top", std::string(CHD_IMPORT_FIXTURES) + "/small.json --top nope",
         "\"nope\" is not defined", 1},
        {"store_cannot_open",
         std::string(CHD_IMPORT_FIXTURES) + "/small.json --store /nonexistent/dir/store.db",
         "/nonexistent/dir/store.db", 2},
        {"store_not_a_store",
         std::string(CHD_IMPORT_FIXTURES) + "/small.json --store " + CHD_IMPORT_FIXTURES +
             "/small.v",
         "small.v", 2},
        {"recursive",
         temp_netlist("rec", R"({"modules": {"a": {"attributes": {"top": 1},
                                                  "cells": {"u": {"type": "a"}}}}})"),
         "instantiates itself: a -> a", 1},
    };
    for (auto const& c : cases) {
        Tool_run r = run_tool(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(r.output.rfind("chd-import: error: ", 0), 0u) << c.name << ": " << r.output;
        // The first newline must be the last character, so there is exactly one line. For empty
        // output both sides wrap to the same value and this check passes; the prefix check above
        // catches that case.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << ": " << r.output;
    }
}

TEST(Import_tool, WrongCommandLine) {
    SKIP_WITHOUT_TOOL();
    EXPECT_EQ(run_tool("").exit_code, 2);
    EXPECT_EQ(run_tool("--top").exit_code, 2);
    EXPECT_EQ(run_tool("a.json b.json").exit_code, 2);
    std::string const small = std::string(CHD_IMPORT_FIXTURES) + "/small.json";
    // Each ending starts with a space because it is appended to the path of a netlist that imports
    // well, so only the options can be the cause of the refusal.
    for (char const* wrong : {" --update", " --store x.db --update --replace", " --ba",
                              " --ba \"\""}) {
        Tool_run r = run_tool(small + wrong);
        EXPECT_EQ(r.exit_code, 2) << wrong << ": " << r.output;
        EXPECT_NE(r.output.find("usage: chd-import"), std::string::npos) << wrong;
    }
}

// --help tells what --update leaves alone and what --ba changes.
TEST(Import_tool, HelpTellsUpdateAndBa) {
    SKIP_WITHOUT_TOOL();
    Tool_run r = run_tool("--help");
    EXPECT_EQ(r.exit_code, 0);
    // A phrase must stand unbroken in the help: rewrapping the text inside one of them fails the
    // test.
    for (char const* says : {"--update", "\"changed: NAME\"", "the viewpoint and its managers",
                             "--ba NAME", "the one change --update"})
        EXPECT_NE(r.output.find(says), std::string::npos) << says;
}

// The team's day: an import with a manager for the edits, then the netlist of a one-cell
// change brought in with --update, which says what it wrote; the manager stays attached.
TEST(Import_tool, UpdateSaysWhatChanged) {
    SKIP_WITHOUT_TOOL();
    std::string const store = ::testing::TempDir() + "chd_import_tool_update_" +
                              std::to_string(::getpid()) + ".db";
    // Files left by an earlier run with the same process id would give the first step a design to
    // update.
    for (char const* end : {"", "-wal", "-shm", "-owners"}) std::remove((store + end).c_str());
    std::string const before = std::string(CHD_IMPORT_FIXTURES) + "/eco_before.json";
    std::string const after = std::string(CHD_IMPORT_FIXTURES) + "/eco_after.json";
    // The steps share one store and build on each other, so their order matters: the import needs
    // the store still without a design, and "update again" prints nothing only because the step
    // before it brought in the same netlist.
    struct {
        char const* name;
        std::string args;
        int exit_code;
        char const* output;  // exactly, or (ending in "...") its start
    } const steps[] = {
        {"no design to update", after + " --store " + store + " --update", 1,
         "chd-import: error: The store holds no design \"/design/top\" to update\n"},
        {"import", before + " --store " + store + " --ba edits", 0, "models: 8\n..."},
        {"again without --update", after + " --store " + store, 1, "chd-import: error: ..."},
        {"update", after + " --store " + store + " --update", 0,
         "added: $or\nchanged: alu\nremoved: $xor\n"},
        {"update again", after + " --store " + store + " --update", 0, ""},
        {"a manager of that name", after + " --store " + store + " --update --ba edits", 1,
         "chd-import: error: A back-annotation manager \"edits\" of \"/design/top\" exists "
         "already\n"},
        {"another manager", after + " --store " + store + " --update --ba review", 0, ""},
    };
    for (auto const& s : steps) {
        Tool_run r = run_tool(s.args);
        EXPECT_EQ(r.exit_code, s.exit_code) << s.name << ": " << r.output;
        std::string const want = s.output;
        // "models: 8\n..." has 13 characters, so its first 10 are compared as a prefix. The size
        // test comes first because an empty text would make the position wrap and compare throw.
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(r.output.rfind(want.substr(0, want.size() - 3), 0), 0u)
                << s.name << ": " << r.output;
        } else {
            EXPECT_EQ(r.output, want) << s.name;
        }
    }
    // A later session finds both managers attached to the stored viewpoint.
    {
        Core_status status;
        Pelk_store session(Pelk_sqlite_backend::open(store, status), "reader");
        Pelk_store_scope scope(session);
        auto vpt = Pelk_ref_cast<Orvo_design_viewpoint>(session.open(Core_rstr("/design/top"), status));
        ASSERT_FALSE(vpt.null()) << std::hex << status.code();
        // The count is asserted before the indexing below; it also shows that the refused second
        // "edits" added nothing.
        ASSERT_EQ(vpt->ba_mgr_count(), 2);
        EXPECT_EQ(vpt->ba_mgr(0)->name().to_string(), "edits");
        EXPECT_EQ(vpt->ba_mgr(1)->name().to_string(), "review");
    }
    // Runs after the block above, whose end closes the session on these files.
    for (char const* end : {"", "-wal", "-shm", "-owners"}) std::remove((store + end).c_str());
}

}  // namespace
