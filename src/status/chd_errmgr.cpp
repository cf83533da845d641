// The error manager: formatting and reporting statuses.
#include "chd/chd_errmgr.h"

#include <iostream>
#include <string>
#include <vector>

#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/ui/ui.h"

void Chd_errmgr::push(Core_rstr const& name, Core_status& status) {
    Core_strrgy_stk* registry = Core_glb_strrgy_stk_ini::top_p;
    if (registry == nullptr)
        return;
    registry->push(name, status);
}

Core_strrgy* Chd_errmgr::pop() {
    Core_strrgy_stk* registry = Core_glb_strrgy_stk_ini::top_p;
    if (registry == nullptr)
        return nullptr;
    return registry->pop();
}

Core_rstr Chd_errmgr::string(Core_status const& status, bool flag) {
    // The formatted message is released on return; its text lives here until the next call.
    static std::string* last = new std::string;
    Core_strrgy_stk* registry = Core_glb_strrgy_stk_ini::top_p;
    *last = registry != nullptr ? registry->format(status, flag).std_string() : std::string();
    return Core_rstr(*last);
}

void Chd_errmgr::report(Core_status const& status) {
    Core_status copy(status);
    Core_status_msg const* earlier = copy.below_top();
    if (earlier != nullptr)
        print_status_chain(earlier);
    if (ui__message_mgr_p != nullptr)
        ui__message_mgr_p->post_status(copy, 0, true);
    if (ui__transcript_ostr_p != nullptr)
        ui__transcript_ostr_p->flush();
}

// Writes message and the messages it links to, oldest first. Walks the links instead of
// recursing, so a long chain cannot exhaust the stack.
void Chd_errmgr::print_status_chain(Core_status_msg const* message) {
    std::vector<Core_status_msg const*> chain;
    for (Core_status_msg const* m = message; m != nullptr; m = m->earlier()) {
        chain.push_back(m);
        if (m->no_chain())
            break;
    }
    Core_strrgy_stk* registry = Core_glb_strrgy_stk_ini::top_p;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->code() == 0)
            continue;
        if (registry != nullptr)
            std::cerr << registry->format(**it, true).text();
        std::cerr << "\n";
    }
    std::cerr.flush();
}
