// Converts a Yosys JSON netlist with chd::import and listens on a Unix socket with chd::ipc.
//   components_tool <netlist.json> <socket path>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "chd/chd_ipc_capnp.h"
#include "chd/chd_import/chd_yosys_import.h"
#include "chd/core/core_status.h"

// Runs one import and one listen in sequence, sharing a single status, and stops at the first
// failure. Exit code 2 means wrong arguments, 1 a failed step or unexpected counts, 0 success.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: components_tool <netlist.json> <socket path>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    // A file that could not be opened adds nothing, so the converter then receives an empty
    // string.
    text << in.rdbuf();

    Core_status status;
    Orvo_design_desc desc;
    Chd_import_summary summary;
    if (!Chd_yosys_import::convert(text.str(), Chd_import_options{}, desc, summary, status)) {
        std::fprintf(stderr, "import failed: %s\n", status.arg_text(0, 1).c_str());
        return 1;
    }
    std::printf("top %s: %ld models, %llu instances\n", summary.top.c_str(), summary.models,
                static_cast<unsigned long long>(summary.instances));

    Chd_ipc_server server;
    Chd_ipc_options options;
    options.address = std::string("unix:") + argv[2];
    if (!server.listen(options, status)) {
        std::fprintf(stderr, "listen failed: %s\n", status.arg_text(0, 1).c_str());
        return 1;
    }
    std::printf("listening at %s, %ld remote distributors\n", server.address().c_str(),
                server.slave_count());
    // The conditional applies to the whole conjunction: 3 models with 0 distributors exits 0,
    // while 0 models exits 1 even though listening succeeded.
    return summary.models > 0 && server.slave_count() == 0 ? 0 : 1;
}
