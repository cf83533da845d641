// The two command-line tools as a user meets them: the same --help, --version and exit codes,
// results on standard output and diagnostics on standard error, chd-import's inputs and stores,
// and chd-store opening every kind of store chd-import writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chd_test/pg_server.h"
#include "chd_test/store_process_util.h"
#include "tool_run.h"

namespace {

using tool_test::Tool_run;
std::string quoted(std::string const& s) {
    return tool_test::shell_quoted(s);
}

std::string const SMALL = std::string(CHD_IMPORT_FIXTURES) + "/small.json";

class Tools_cli : public ::testing::Test {
  protected:
    // tool with args (shell words); input: a file for its standard input, else none.
    Tool_run run(std::string const& tool, std::string const& args, std::string const& input = "") {
        return tool_test::run_command(tool + " " + args, dir.path(), input);
    }
    Tool_run import(std::string const& args, std::string const& input = "") {
        return run(CHD_IMPORT_TOOL, args, input);
    }
    Tool_run store(std::string const& args) { return run(CHD_STORE_TOOL, args); }

    sqlite_test::Temp_dir dir;
};

TEST_F(Tools_cli, HelpVersionAndABadOptionAreTheSameForBothTools) {
    for (std::string const& tool : {std::string(CHD_IMPORT_TOOL), std::string(CHD_STORE_TOOL)}) {
        std::string const name = tool.substr(tool.rfind('/') + 1);
        SCOPED_TRACE(name);
        Tool_run help = run(tool, "--help");
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos);
        EXPECT_NE(help.out.find("Exit codes: 0 done; 1 damage found or input refused; 2 unusable "
                                "command line, file or store.\n"),
                  std::string::npos)
            << help.out;

        Tool_run version = run(tool, "--version");
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, name + " " + CHD_TOOLS_VERSION + "\n");

        for (std::string const bad : {"--frob", "-x"}) {
            Tool_run r = run(tool, "x.json " + bad);
            EXPECT_EQ(r.exit_code, 2) << bad;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(name + ": unknown option \"" + bad + "\"\nusage: ", 0), 0u) << r.err;
        }
    }
}

TEST_F(Tools_cli, ImportReadsAFileOrStandardInputAndRefusesWhatItCannotUse) {
    Tool_run from_file = import(quoted(SMALL));
    EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
    EXPECT_EQ(from_file.out, "models: 7\ninstances: 16\nnets: 48\ndepth: 3\n");
    EXPECT_EQ(from_file.err, "");  // no progress on a pipe
    Tool_run from_stdin = import("-", SMALL);
    EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, from_file.out);

    struct Case {
        std::string args;
        char const* says;
    } const cases[] = {
        {quoted(dir.path()), "it is a directory"},
        {quoted(SMALL) + " --store ''", "--store needs a store"},
        {quoted(SMALL) + " --replace", "--replace goes with --store"},
        {quoted(SMALL) + " --store", "--store needs a value"},
        {"", "a netlist is needed"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.args);
        Tool_run r = import(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("GiB"), std::string::npos) << r.err;
    }
}

// A store that holds a design is refused unless --replace is given; the replacing design is
// then all the store holds, whatever kind of store it is, and chd-store reads each kind.
TEST_F(Tools_cli, ImportReplacesOnlyWhenAskedAndChdStoreReadsEveryKindOfStore) {
    std::string const dir_store = dir.file("files");
    std::vector<std::string> wheres = {dir.file("design.store"), "dir:" + dir_store,
                                       std::string("dir:") + dir.file("again")};
    // A team's store on a throwaway server, when its binaries are here.
    std::unique_ptr<pg_test::Server> server;
#ifdef CHD_HAVE_LIBPQ
    if (pg_test::unavailable_reason().empty()) {
        server = std::make_unique<pg_test::Server>();
        ASSERT_TRUE(server->ok());
        wheres.push_back(server->uri("imported"));
    }
#endif
    for (std::string const& where : wheres) {
        SCOPED_TRACE(where);
        Tool_run first = import(quoted(SMALL) + " --store " + quoted(where));
        ASSERT_EQ(first.exit_code, 0) << first.err;
        Tool_run listed = store(quoted(where) + " ls");
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(listed.err, "");
        EXPECT_NE(listed.out.find("/design/"), std::string::npos) << listed.out;

        Tool_run again = import(quoted(SMALL) + " --top mid --store " + quoted(where));
        EXPECT_EQ(again.exit_code, 1);
        EXPECT_EQ(again.out, "");
        EXPECT_NE(again.err.find("already holds a design under \"/design\""), std::string::npos)
            << again.err;
        EXPECT_EQ(store(quoted(where) + " ls").out, listed.out);

        Tool_run replaced = import(quoted(SMALL) + " --top mid --store " + quoted(where) + " --replace");
        EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
        EXPECT_EQ(replaced.out.rfind("models: 7\ninstances: 6\n", 0), 0u) << replaced.out;
        Tool_run now = store(quoted(where) + " ls");
        EXPECT_NE(now.out, listed.out);
        Tool_run checked = store(quoted(where) + " check");
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("all sound\n"), std::string::npos) << checked.out;
        EXPECT_EQ(store(quoted(where) + " locks").exit_code, 0);
    }
    // The directory itself, without the prefix, is the same store.
    Tool_run plain = store(quoted(dir_store) + " ls");
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out, store(quoted("dir:" + dir_store) + " ls").out);
}

// A damaged entry of a store kept in files: check finds it (exit 1), salvage brings the backup
// back or fails with the code when nothing usable is kept.
TEST_F(Tools_cli, ChdStoreChecksAndSalvagesAStoreKeptInFiles) {
    std::string const where = "dir:" + dir.file("files");
    ASSERT_EQ(import(quoted(SMALL) + " --store " + quoted(where)).exit_code, 0);
    ASSERT_EQ(import(quoted(SMALL) + " --store " + quoted(where) + " --replace").exit_code, 0);
    Tool_run listed = store(quoted(where) + " ls");
    std::string const path = listed.out.substr(0, listed.out.find("  "));
    ASSERT_EQ(path.rfind("/design/", 0), 0u) << listed.out;
    std::string file;
    for (auto const& e : sqlite_test::fs::directory_iterator(dir.file("files"))) {
        std::string const name = e.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".pelk") == 0 &&
            (file.empty() || name < file.substr(file.rfind('/') + 1)))
            file = e.path().string();
    }
    ASSERT_FALSE(file.empty());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "pelk entry, cut short";
    Tool_run checked = store(quoted(where) + " check");
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_NE(checked.out.find("damaged: " + path + " (salvage brings back the backup)\n"),
              std::string::npos)
        << checked.out;
    Tool_run salvaged = store(quoted(where) + " salvage " + quoted(path));
    EXPECT_EQ(salvaged.exit_code, 0) << salvaged.err;
    EXPECT_EQ(store(quoted(where) + " check").exit_code, 0);

    // Without a backup nothing usable is left: salvage says so and fails.
    sqlite_test::fs::remove(file + ".bak");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "pelk entry, cut short";
    Tool_run lost = store(quoted(where) + " salvage " + quoted(path));
    EXPECT_EQ(lost.exit_code, 1);
    EXPECT_EQ(lost.out, "");
    EXPECT_EQ(lost.err, "chd-store: No sound version of \"" + path + "\" is kept to salvage from\n");
    EXPECT_EQ(store(quoted(where) + " check").exit_code, 1);
    EXPECT_EQ(store(quoted(where) + " salvage /no/such").exit_code, 1);
}

}  // namespace
