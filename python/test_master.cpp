// A C++ master in its own process, for the tests of Python tools joining one.
//
//   chd_py_test_master DESIGN_FILE SOCKET
//
// Loads the design, holds the master with a distributor of its own, listens at SOCKET and prints
// "ready" once it does. Its clients: "master-guard" rejects a DELAY above 1.0, "master-log"
// prints "master changed PATH NAME OLD -> NEW" after every installed edit. Commands on standard
// input, one a line, each answered by one line:
//   set PATH NAME VALUE   a change of the real property NAME made here ("status ok" or the codes)
//   value PATH NAME       the value this process's design holds ("value V", "-" when none)
//   slaves                "slaves N", the distributors of other processes registered
// It ends when standard input closes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "chd/chd.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/orvo/orvo_builder.h"

namespace {

Orvo_design_cursor at(Orvo_design_viewpoint__Ref const& vpt, std::string const& path) {
    Core_status status;
    return vpt->hier_ref(Core_rstr(path), status, Orvo_design_cursor::NULL_DC,
                         Orvo_design_viewpoint::REF_INSTANCE);
}

std::string codes_of(Core_status const& status) {
    if (!status.holds_error())
        return "ok";
    std::ostringstream out;
    for (long i = 0; i < status.count(); ++i)
        out << (i ? " " : "") << "0x" << std::hex << std::uppercase << status.code(i);
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: chd_py_test_master DESIGN_FILE SOCKET\n";
        return 2;
    }
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load_file(argv[1], status);
    if (vpt.null()) {
        std::cout << "load failed: " << chd_status_text(status) << std::endl;
        return 1;
    }
    Chd_master master(vpt);
    Chd_obj obj(vpt);
    new Chd_ipc(&obj, "master", false, true);  // owned by the distributor
    Chd_client editor(0, 0, "master-editor");
    Chd_function_client guard(0, 0, "master-guard");
    guard.on_verify([](Chd_edit const& e, Core_status&) {
        return std::string(e.new_prop.get_prop_name().str()) != "DELAY" ||
               e.new_prop.get_real_value() <= 1.0;
    });
    Chd_function_client log(0, 1, "master-log");
    log.on_post_notify([](Chd_edit const& e, Core_status&) {
        Core_sbuf path, was, now;
        e.dc.pathname(path, false);
        std::cout << "master changed " << path.str() << " " << e.new_prop.get_prop_name().str()
                  << " " << e.old_prop.value_text(was) << " -> " << e.new_prop.value_text(now)
                  << std::endl;
    });

    Chd_ipc_server server;
    Chd_ipc_options options;
    options.address = argv[2];
    options.timeout_ms = 10000;
    if (!server.listen(options, status)) {
        std::cout << "listen failed: " << chd_status_text(status) << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;

    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    std::string pending;
    for (;;) {
        Chd_ipc_loop::run_for(10);
        char buf[256];
        ssize_t const n = ::read(0, buf, sizeof buf);
        if (n == 0)
            break;
        if (n > 0)
            pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::istringstream cmd(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            std::string verb, path, name;
            cmd >> verb >> path >> name;
            if (verb == "set") {
                double value = 0;
                cmd >> value;
                Core_status st;
                editor.begin_change(st, 0, false);
                editor.change(at(vpt, path), Orvo_prop::make_real(Orvo_prop_name(name), value),
                              false, Chd_client::CHD_CHANGE_PROP, st, false, false);
                editor.end_change(st);
                std::cout << "status " << codes_of(st) << std::endl;
            } else if (verb == "value") {
                Orvo_prop prop{Orvo_prop_name(name)};
                Orvo_design_cursor dc = at(vpt, path);
                Core_sbuf text;
                bool const found = dc.is_valid() && dc.get_unevaluated_prop(prop, true);
                std::cout << "value " << (found ? prop.value_text(text).str() : "-") << std::endl;
            } else if (verb == "slaves") {
                std::cout << "slaves " << server.slave_count() << std::endl;
            } else {
                std::cout << "unknown command" << std::endl;
            }
        }
    }
    return 0;
}
