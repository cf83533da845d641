// The user interface's message manager: where a tool's reported statuses are shown.
//
// One process-wide manager is reached through ui__message_mgr_p. The built-in manager writes the
// formatted top message of each status it is given to standard error, one line per status. A tool
// or a test installs its own manager by pointing ui__message_mgr_p at it (and points it back when
// done); the pointer does not own the manager, which must outlive its installation.
#ifndef UI_UI_MESSAGE_MGR_H
#define UI_UI_MESSAGE_MGR_H

#include "chd/ui/ui_export.h"

#include "chd/core/core_heap.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"

class CHD_UI_EXPORT Ui_message_mgr {
  public:
    CORE_HEAP_OPERATORS
    Ui_message_mgr() = default;
    Ui_message_mgr(Ui_message_mgr const&) = delete;
    Ui_message_mgr& operator=(Ui_message_mgr const&) = delete;

    // The order of these operations is part of the contract: callers reach post_status as the
    // fourth operation of the interface.
    virtual ~Ui_message_mgr();
    // Shows a line of information (built-in: the text and "\n" on standard error).
    virtual void post_info(Core_rstr const& text);
    // Shows a warning (built-in: "Warning: ", the text and "\n" on standard error).
    virtual void post_warning(Core_rstr const& text);
    // Shows status to the user. window names the window the message belongs to (0: none);
    // modal asks the manager to hold the user until the message is acknowledged. Built-in:
    // writes the formatted top message and "\n" to standard error; a status without an error
    // shows nothing.
    virtual void post_status(Core_status const& status, long window, bool modal);
};

// The manager statuses are shown with; initially the built-in one. Never owned by the pointer.
extern CHD_UI_EXPORT Ui_message_mgr* ui__message_mgr_p;

// The built-in manager (what ui__message_mgr_p designates until someone replaces it); never
// destroyed, so a status reported during exit still reaches it.
CHD_UI_EXPORT Ui_message_mgr* ui_builtin_message_mgr();

#endif
