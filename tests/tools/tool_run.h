// Running a command-line tool as a user does, through the shell, for the tools' tests.
#ifndef CHD_TESTS_TOOLS_TOOL_RUN_H
#define CHD_TESTS_TOOLS_TOOL_RUN_H

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace tool_test {

struct Tool_run {
    int exit_code;
    std::string out;
    std::string err;
};

inline std::string slurp(std::string const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// s as one word of the shell.
inline std::string shell_quoted(std::string const& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// command (shell words) with standard input from input ("" for none); its standard output and
// error go through files in scratch_dir.
inline Tool_run run_command(std::string const& command, std::string const& scratch_dir,
                            std::string const& input = "") {
    std::string const out = scratch_dir + "/out", err = scratch_dir + "/err";
    std::string const cmd = command + " <" + (input.empty() ? "/dev/null" : shell_quoted(input)) +
                            " >" + shell_quoted(out) + " 2>" + shell_quoted(err);
    int const st = std::system(cmd.c_str());
    return Tool_run{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

}  // namespace tool_test

#endif
