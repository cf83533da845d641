// The built-in message manager: statuses and notes go to standard error.
#include "chd/ui/ui_message_mgr.h"

#include <iostream>

#include "chd/core/core_strrgy.h"

Ui_message_mgr::~Ui_message_mgr() = default;

void Ui_message_mgr::post_info(Core_rstr const& text) {
    std::cerr << text << "\n";
    std::cerr.flush();
}

void Ui_message_mgr::post_warning(Core_rstr const& text) {
    std::cerr << "Warning: " << text << "\n";
    std::cerr.flush();
}

void Ui_message_mgr::post_status(Core_status const& status, long, bool) {
    if (!status.holds_error())
        return;
    Core_strrgy_stk* registry = Core_glb_strrgy_stk_ini::top_p;
    if (registry == nullptr)
        return;
    std::cerr << registry->format(*status.top(), true).text() << "\n";
    std::cerr.flush();
}

// Never destroyed: a status reported from another object's destructor at exit still finds it.
// Built with the C++ allocator, not the class operator, so the pointer designates the start of
// its block and leak checkers see it as reachable.
Ui_message_mgr* ui_builtin_message_mgr() {
    static Ui_message_mgr* builtin = ::new Ui_message_mgr;
    return builtin;
}

Ui_message_mgr* ui__message_mgr_p = ui_builtin_message_mgr();
