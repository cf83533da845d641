// The command-line tool: four facts on a good netlist, one error line and exit code 1 on a bad one.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Tool_run {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

Tool_run run_tool(std::string const& args) {
    Tool_run r;
    std::string cmd = std::string(CHD_IMPORT_TOOL) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = ::pclose(p);
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string temp_netlist(std::string const& name, std::string const& text) {
    std::string path = ::testing::TempDir() + "chd_import_tool_" + std::to_string(::getpid()) +
                       "_" + name + ".json";
    std::ofstream(path) << text;
    return path;
}

// The tool is built with the command-line tools (CHD_BUILD_TOOLS).
#define SKIP_WITHOUT_TOOL()                                       \
    if (std::string(CHD_IMPORT_TOOL).empty())                     \
    GTEST_SKIP() << "chd-import is not built (CHD_BUILD_TOOLS)"

TEST(Import_tool, PrintsTheFourFacts) {
    SKIP_WITHOUT_TOOL();
    Tool_run r = run_tool(std::string(CHD_IMPORT_FIXTURES) + "/small.json");
    EXPECT_EQ(r.exit_code, 0);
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
        EXPECT_EQ(r.output.rfind("chd-import: error: ", 0), 0u) << c.name << ": " << r.output;
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << ": " << r.output;
    }
}

TEST(Import_tool, WrongCommandLine) {
    SKIP_WITHOUT_TOOL();
    EXPECT_EQ(run_tool("").exit_code, 2);
    EXPECT_EQ(run_tool("--top").exit_code, 2);
    EXPECT_EQ(run_tool("a.json b.json").exit_code, 2);
}

}  // namespace
