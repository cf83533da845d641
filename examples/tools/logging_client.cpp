/*
 * Turns client callbacks into lines of text: each override builds its message and passes it to
 * line(), which counts it and writes it under the client's name. The status arguments stay
 * untouched, so nothing here reports an error.
 */
#include "logging_client.h"

#include "chd/core/core.h"
#include "edit_text.h"

using chd_examples::describe_edit;
using chd_examples::notify_name;

Logging_client::Logging_client(int pre, int post, std::string const& name, std::ostream& out)
    : Chd_client(pre, post, Core_rstr(name)), out_(out) {}

void Logging_client::line(std::string const& text) {
    // Counting here keeps calls_ equal to the lines written; a subclass that writes through line()
    // raises it too.
    ++calls_;
    out_ << "    [" << name() << "] " << text << std::endl;
}

void Logging_client::begin_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE, Core_status&) {
    line(std::string("begin ") + notify_name(notify));
}

void Logging_client::end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE, Core_status&) {
    line(std::string("end ") + notify_name(notify));
}

bool Logging_client::verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                            Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool, Core_status&) {
    // The fixed word speaks for this client alone; another client may still veto the same edit.
    line("  verify " + describe_edit(dc, old_prop, new_prop) + "  (accepted)");
    return true;
}

void Logging_client::pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool,
                                Core_status&) {
    line("  about to change " + describe_edit(dc, old_prop, new_prop));
}

void Logging_client::post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                 Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool,
                                 Core_status&) {
    line("  changed " + describe_edit(dc, old_prop, new_prop));
}

void Logging_client::recover_from_notify_error(Core_status&) {
    // A recovery raises both counters: after two notifications and one recovery, calls() is 3 and
    // recoveries() is 1.
    ++recoveries_;
    line("recovering: forgets what it was told of the failed change");
}
