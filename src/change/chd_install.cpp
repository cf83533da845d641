// Installing the queued property edits into the distributor's viewpoint.
//
// Edits of design objects become back annotation of one manager (the item's ba_mgr_id),
// written through the design link of the item's cursor; primitive edits go to one of the two
// primitive lists, parameter edits to the global parameters. The first failure prints one line,
// leaves its codes in the status and ends the install; what was applied before stays applied.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "chd/chd_change.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_obj.h"
#include "chd_change_util.h"
#include "chd_history_record.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

char const* const ANNOT_DELETED = "<annot_deleted>";
char const* const DELETED = "<deleted>";

// The failure line of an edit type, printed before the property's name.
char const* failure_line(CHD_CHANGE_TYPE type) {
    switch (type) {
        case Chd_client::CHD_ADD_PROP:
            return "CHD failed to ADD PROPERTY : ";
        case Chd_client::CHD_DELETE_PROP:
            return "CHD failed to DELETE PROPERTY : ";
        case Chd_client::CHD_CHANGE_PROP:
            return "CHD failed to CHANGE PROPERTY : ";
        case Chd_client::CHD_ADD_PRIM_PROP:
            return "CHD failed to ADD PRIM PROPERTY : ";
        case Chd_client::CHD_DELETE_PRIM_PROP:
            return "CHD failed to DELETE PRIM PROPERTY : ";
        case Chd_client::CHD_CHANGE_PRIM_PROP:
            return "CHD failed to CHANGE PRIM PROPERTY : ";
        case Chd_client::CHD_ADD_PARAM:
            return "CHD failed to ADD PARAMETER : ";
        case Chd_client::CHD_DELETE_PARAM:
            return "CHD failed to DELETE PARAMETER : ";
        case Chd_client::CHD_CHANGE_PARAM:
            return "CHD failed to CHANGE PARAMETER : ";
        default:
            return "CHD failed to CHANGE PROPERTY : ";
    }
}

// Prints the edit's failure line and pushes the generic failure; answers false for the caller
// to return.
void print_failure_line(CHD_CHANGE_TYPE type, Orvo_prop const& prop) {
    core_out() << failure_line(type) << prop.get_prop_name().str() << "\n";
    core_out().flush();
}

bool fail_edit(CHD_CHANGE_TYPE type, Orvo_prop const& prop, Core_status& status) {
    print_failure_line(type, prop);
    status.push(CHD_FAILED, "");
    return false;
}

// The edit step after a design data call that reports through status.
bool edit_ok(CHD_CHANGE_TYPE type, Orvo_prop const& prop, Core_status& status) {
    if (!status.holds_error())
        return true;
    return fail_edit(type, prop, status);
}

// "QEL_LMS_UR_AUTO" enables the later-manager search only when it reads exactly "enable" or
// "ENABLE".
bool ur_auto_enabled() {
    char const* value = std::getenv("QEL_LMS_UR_AUTO");
    if (value == nullptr || *value == '\0')
        return false;
    return std::strcmp(value, "enable") == 0 || std::strcmp(value, "ENABLE") == 0;
}

bool is_deletion_text(Core_rstr const& text) {
    return chd_rstr_equal(text, ANNOT_DELETED) || chd_rstr_equal(text, DELETED);
}

// The install of one queue on one viewpoint.
class Installer {
  public:
    // restore: the queue undoes or redoes edits of the history, which name the state each
    // annotation is to have: a deletion removes the annotation and writes nothing.
    Installer(Orvo_design_viewpoint& vpt, Core_heap* path_heap, Core_status& status, bool restore)
        : vpt_(vpt), path_heap_(path_heap), status_(status), restore_(restore) {}

    bool clear_ba(long m) {
        if (valid_manager(m))
            vpt_.clear_ba(m, status_);
        if (!status_.holds_error())
            return true;
        core_out() << "CHD failed to CLEAR BA : " << m << "\n";
        core_out().flush();
        status_.push(CHD_FAILED, "");
        return false;
    }

    bool apply(Chd_change_item const& item) {
        Orvo_design_cursor cursor(item.design_cursor());
        Orvo_prop prop(item.new_prop());
        CHD_CHANGE_TYPE type = item.change_type();
        switch (type) {
            case Chd_client::CHD_ADD_PROP:
                if (is_marker(prop))
                    return true;
                return add_annotation(type, cursor, prop, item.ba_mgr_id());
            case Chd_client::CHD_CHANGE_PROP:
                return add_annotation(type, cursor, prop, item.ba_mgr_id());
            case Chd_client::CHD_DELETE_PROP:
                return delete_annotation(cursor, prop, item.ba_mgr_id());
            case Chd_client::CHD_ADD_PRIM_PROP:
            case Chd_client::CHD_DELETE_PRIM_PROP:
            case Chd_client::CHD_CHANGE_PRIM_PROP:
                return edit_primitive(type, prop, item.prim_exception());
            case Chd_client::CHD_ADD_PARAM:
                return param_edit(type, prop, vpt_.add_global_param(prop, true));
            case Chd_client::CHD_DELETE_PARAM: {
                // Deleting a parameter that is not there (deleted by an earlier item, or by
                // another distributor of this viewpoint) leaves what was asked for.
                bool const present = vpt_.global_params().find(prop.get_prop_name()) != nullptr;
                bool const applied = vpt_.delete_global_param(prop.get_prop_name(), true);
                return param_edit(type, prop, applied || !present);
            }
            case Chd_client::CHD_CHANGE_PARAM:
                return param_edit(type, prop, vpt_.change_global_param(prop, true));
            default:
                return true;
        }
    }

  private:
    // The parameter operations answer whether they applied the edit. A refused one does not
    // fail the install: the edits already made still get revalidated and post-notified. Its
    // line is printed now and its code reported when the operation ends.
    static bool param_edit(CHD_CHANGE_TYPE type, Orvo_prop const& prop, bool applied) {
        if (applied)
            return true;
        print_failure_line(type, prop);
        chd_note_param_refusal(prop.get_prop_name().text());
        return true;
    }

    static bool is_marker(Orvo_prop const& prop) {
        return chd_rstr_equal(prop.get_prop_name().text(), CHD_CLEAR_BA_MARKER) &&
               prop.prop_type() == ORVO_PROP_NULL;
    }

    // An index outside the viewpoint's managers is refused with its own code before anything
    // of the edit is attempted.
    bool valid_manager(long m) {
        if (m >= 0 && m < vpt_.ba_mgr_count())
            return true;
        status_.push(ORVO_BAD_BA_INDEX, m);
        return false;
    }

    // The design link of the cursor, checked with the manager index; null after a failure
    // was reported.
    Orvo_design_link* link_for(CHD_CHANGE_TYPE type, Orvo_design_cursor const& cursor,
                               Orvo_prop const& prop, long m) {
        if (!valid_manager(m)) {
            fail_edit(type, prop, status_);
            return nullptr;
        }
        Orvo_design_link* link = cursor.link();
        if (link != nullptr)
            return link;
        status_.push(ORVO_NULL_CURSOR, "");
        fail_edit(type, prop, status_);
        return nullptr;
    }

    bool add_annotation(CHD_CHANGE_TYPE type, Orvo_design_cursor& cursor, Orvo_prop& prop, long m) {
        Orvo_design_link* link = link_for(type, cursor, prop, m);
        if (link == nullptr)
            return false;
        link->add_ba_prop(prop, status_, m, &cursor);
        return edit_ok(type, prop, status_);
    }

    // A deletion removes the annotation of manager m when it has one; otherwise, or when the
    // annotation already marks a deletion, it writes prop as the annotation.
    bool delete_annotation(Orvo_design_cursor& cursor, Orvo_prop& prop, long m) {
        CHD_CHANGE_TYPE const type = Chd_client::CHD_DELETE_PROP;
        Orvo_design_link* link = link_for(type, cursor, prop, m);
        if (link == nullptr)
            return false;
        Orvo_prop const* annotation =
            chd_find_named_prop(cursor.locate_ba_prop_list(m), prop.get_prop_name().text());
        if (annotation != nullptr && restore_) {
            link->delete_ba_prop(prop.get_prop_name(), status_, m, &cursor);
            return edit_ok(type, prop, status_);
        }
        if (annotation != nullptr) {
            bool finished = false;
            bool ur_auto = ur_auto_enabled();
            // The list may change under the pointer, so the value is copied first.
            std::string value = annotation->get_str_value().to_string();
            if (value == ANNOT_DELETED) {
                prop.set_extended_value(Orvo_prop::deleted_str, ORVO_PROP_DELETED, false);
            } else if (value == DELETED && ur_auto) {
                finished = true;
            } else {
                finished = true;
                if (ur_auto && vpt_.ba_mgr_count() > 1 && shadowed_later(cursor, prop, m) &&
                    is_deletion_text(prop.get_str_value())) {
                    finished = false;
                }
            }
            link->delete_ba_prop(prop.get_prop_name(), status_, m, &cursor);
            if (!edit_ok(type, prop, status_))
                return false;
            if (finished)
                return true;
        }
        link->add_ba_prop(prop, status_, m, &cursor);
        return edit_ok(type, prop, status_);
    }

    // True when the first later manager that annotates the cursor's object with a property of
    // prop's name exists; managers with an empty file are passed by. Scanner failures stay in
    // the status for the delete that follows to report.
    bool shadowed_later(Orvo_design_cursor const& cursor, Orvo_prop const& prop, long m) {
        Core_sbuf buffer(path_heap_);
        cursor.pathname(buffer, false);
        Core_string path(buffer.rstr());
        Core_rstr name = prop.get_prop_name().text();
        for (long k = m + 1; k < vpt_.ba_mgr_count(); ++k) {
            Orvo_ba_mgr__Ref mgr = vpt_.ba_mgr(k);
            if (mgr.null() || mgr->ba_file_empty())
                continue;
            if (manager_annotates(mgr, path, name))
                return true;
        }
        return false;
    }

    bool manager_annotates(Orvo_ba_mgr__Ref const& mgr, Core_rstr const& path,
                           Core_rstr const& name) {
        Core_heap* heap = Orvo::generic_heap_p;
        if (heap == nullptr)
            heap = Orvo::make_generic_heap();
        Orvo_ba_scnr scanner(mgr, status_, heap);
        scanner.reset();
        while (scanner.advance()) {
            if (Core_sutil::compare(scanner.path(), path, false) != 0)
                continue;
            // Only the first object of the manager with that path is examined.
            Orvo_property_scnr props(scanner.prop_list());
            while (Orvo_prop const* p = props.next()) {
                if (Core_sutil::compare(p->get_prop_name().text(), name, false) == 0) {
                    return true;
                }
            }
            return false;
        }
        return false;
    }

    bool edit_primitive(CHD_CHANGE_TYPE type, Orvo_prop& prop, bool exception_list) {
        Orvo_prop_list& list =
            exception_list ? vpt_.primitive_exception_list() : vpt_.primitive_list();
        if (type == Chd_client::CHD_ADD_PRIM_PROP) {
            list.set_orvo_prop(prop);
        } else if (type == Chd_client::CHD_DELETE_PRIM_PROP) {
            list.delete_prop(prop.get_prop_name(), nullptr);
        } else {
            list.change_prop(prop, nullptr);
        }
        if (exception_list) {
            vpt_.primitive_exception_list_altered(status_);
        } else {
            vpt_.primitive_list_altered(status_);
        }
        return edit_ok(type, prop, status_);
    }

    Orvo_design_viewpoint& vpt_;
    Core_heap* path_heap_;
    Core_status& status_;
    bool restore_;
};

}  // namespace

// Items kept across a rebuild of the whole tree are found again by path after it
// (chd_relocate_kept_items), so they are not marked here.
void chd_mark_invalid_items(Chd_change_list& queue) {
    Core_slist_scanner scanner(queue);
    while (scanner.next()) {
        auto* item = static_cast<Chd_change_item*>(scanner.curr());
        if (item->design_cursor().to_be_invalid() && !item->kept_across_rebuild())
            item->set_to_be_invalid(true);
    }
}

void chd_remove_invalid_items(Chd_change_list& queue) {
    Core_slist_scanner scanner(queue);
    while (scanner.next()) {
        auto* item = static_cast<Chd_change_item*>(scanner.curr());
        if (!item->to_be_invalid())
            continue;
        queue.remove(&scanner);
        delete item;
    }
}

void chd_relocate_kept_items(Chd_change_list& queue) {
    Core_slist_scanner scanner(queue);
    while (scanner.next()) {
        auto* item = static_cast<Chd_change_item*>(scanner.curr());
        if (!item->kept_across_rebuild() || item->relocate())
            continue;
        queue.remove(&scanner);
        delete item;
    }
}

void Chd_obj::install_prop_changes(Core_status& status) {
    Chd_change_list* queue = change_queue_;
    if (chd_refuse_empty_queue(queue, status))
        return;
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    if (vpt == nullptr) {
        // Nothing to install into.
        status.push(ORVO_NULL_MODEL, "");
        status.push(CHD_FAILED, "");
        return;
    }
    chd_mark_invalid_items(*queue);
    vpt->install_marker = 1;
    changes_prepared_ = false;
    Chd_history_mark const& mark = queue->history_mark();
    Installer installer(*vpt, root_of_changes_heap_, status, mark.step != Chd_history_mark::FRESH);
    // What the install makes of the viewpoint goes into its history when the install ends.
    std::optional<Chd_history_recorder> recorder;
    if (history().enabled()) {
        recorder.emplace(*vpt);
        recorder->expect(queue->nitems());
    }
    auto done = [&](bool installed) {
        if (recorder)
            recorder->commit(history(), mark, installed);
    };
    if (queue->clear_ba()) {
        if (recorder)
            recorder->clearing(queue->ba_mgr_id());
        if (!installer.clear_ba(queue->ba_mgr_id()))
            return done(false);
    }
    Core_slist_scanner scanner(queue);
    while (scanner.next()) {
        auto const& item = *static_cast<Chd_change_item const*>(scanner.curr());
        if (recorder)
            recorder->before(item);
        bool const applied = installer.apply(item);
        if (recorder)
            recorder->after(item);
        if (!applied)
            return done(false);
    }
    if (vpt->changed_object_count() >= 1) {
        vpt->revalidate(status, true);
        if (status.holds_error()) {
            core_out() << "CHD failed to REVALIDATE viewpoint \n";
            core_out().flush();
            status.push(CHD_REVALIDATE_FAILED, "");
            status.push(CHD_FAILED, "");
            return done(false);
        }
    }
    done(true);
    chd_remove_invalid_items(*queue);
}
