// Small designs of the project's own, synthesised by Yosys at test time, and the helpers the
// importer's tests share: running Yosys, importing, walking the design tree.
#ifndef CHD_TESTS_IMPORT_FIXTURE_H
#define CHD_TESTS_IMPORT_FIXTURE_H

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_import/chd_yosys_import.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace import_test {


inline std::string read_text(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Two levels of modules below the top, buses, a blackbox, a cell type no module defines (with
// a bit-string and a string parameter), attributes on an instance, a hidden net and hidden cells.
// The text is fixtures/small.v, which the committed small.json was made from.
inline std::string const& small_v() {
    static std::string const text = read_text(CHD_IMPORT_FIXTURES "/small.v");
    return text;
}

// Runs Yosys on verilog (read, hierarchy with top, proc, clean) and answers the JSON it wrote;
// empty when Yosys is not there or failed (the caller skips or fails).
inline std::string synthesise(std::string const& verilog, std::string const& top,
                              std::string const& extra = "") {
    std::string yosys = CHD_YOSYS;
    if (yosys.empty())
        return "";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    std::string base =
        ::testing::TempDir() + "chd_import_" + std::to_string(::getpid()) + "_" + name;
    {
        std::ofstream v(base + ".v");
        v << verilog;
    }
    std::string cmd = yosys + " -q -p \"read_verilog " + base + ".v; hierarchy -top " + top +
                      "; proc; opt_clean; " + extra + " write_json " + base +
                      ".json\" >" + base + ".log 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return "";
    std::string json = read_text(base + ".json");
    std::remove((base + ".v").c_str());
    std::remove((base + ".json").c_str());
    std::remove((base + ".log").c_str());
    return json;
}

// Every compact position below c (c excluded), depth first, instances only.
inline void collect_instances(Orvo_design_cursor const& c, std::vector<Orvo_design_cursor>& out) {
    Orvo_dtree_scnr scnr(c, 1);
    while (++scnr) {
        out.push_back(scnr.curr());
        collect_instances(scnr.curr(), out);
    }
}

inline long count_nets(Orvo_design_cursor const& c) {
    long n = 0;
    Orvo_dtree_scnr nets(c, 2);
    while (++nets) ++n;
    Orvo_dtree_scnr insts(c, 1);
    while (++insts) n += count_nets(insts.curr());
    return n;
}

inline std::string path_of(Orvo_design_cursor const& c) {
    Core_sbuf buf;
    c.pathname(buf, false);
    return buf.str();
}

}  // namespace import_test

#endif
