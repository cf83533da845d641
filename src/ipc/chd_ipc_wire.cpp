// Conversions between the library's objects and the link's messages.
#include "chd_ipc_wire.h"

#include <kj/debug.h>

#include <memory>
#include <utility>

#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/core/core.h"
#include "chd/pelk/pelk.h"

namespace chd_wire {

// Replaces control characters with '?', keeping newline and tab. Example: an escape byte followed
// by "[2J" becomes "?[2J". The result can be shorter than the input, since a two-byte control
// becomes one '?'.
std::string printable(char const* text, std::size_t size) {
    std::string out(text, size);
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(out[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            out[i] = '?';
        } else if (c == 0xC2 && i + 1 < out.size() &&
                   static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
            out.replace(i, 2, "?");
        }
    }
    return out;
}

namespace {

// The result borrows the string's memory and copies nothing, so the string has to live until the
// message's setter has taken the text.
kj::StringPtr text_of(Core_rstr const& s) {
    return kj::StringPtr(s.str(), s.length());
}

// The size is passed along with the pointer, so text with a NUL inside is not cut short.
std::string string_of(capnp::Text::Reader t) {
    return std::string(t.cStr(), t.size());
}

// Records the name together with the peer that sent it. It returns false so that a reader can
// report and fail in one return statement.
bool unknown(std::string const& name, std::string const& peer, Core_status& status) {
    status.push(CHD_IPC_UNKNOWN_OBJECT, name, peer);
    status.push(CHD_FAILED, "");
    return false;
}

void write_arg(Core_status_arg const& arg, ::StatusArg::Builder out) {
    switch (arg.kind()) {
        case Core_ref_status_arg::LONG:
            out.setLong(arg.value());
            break;
        case Core_ref_status_arg::TEXT:
            // Null text and empty text are kept apart on the wire, so that read_arg() can push a
            // null pointer again.
            if (arg.text_is_null()) {
                out.setNullText();
            } else {
                // The local string keeps the characters alive until setText() has copied them into
                // the message.
                std::string const t = arg.text();
                out.setText(kj::StringPtr(t.c_str(), t.size()));
            }
            break;
        case Core_ref_status_arg::NONE:
            out.setNone();
            break;
    }
}

// The argument as pushed; text lives in keep.
Core_ref_status_arg read_arg(::StatusArg::Reader in, std::string& keep) {
    switch (in.which()) {
        case ::StatusArg::LONG:
            return Core_ref_status_arg(static_cast<long>(in.getLong()));
        case ::StatusArg::TEXT:
            // The argument may refer to this string, so the caller's keep has to outlive the push
            // that uses it.
            keep = string_of(in.getText());
            return Core_ref_status_arg(keep);
        case ::StatusArg::NULL_TEXT:
            return Core_ref_status_arg(static_cast<char const*>(nullptr));
        // Covers NONE and also any union member this side does not know, which arrives as an empty
        // argument.
        default:
            return Core_ref_status_arg();
    }
}

}  // namespace

void write_status(Core_status const& status, ::Status::Builder out) {
    long const n = status.count();
    auto msgs = out.initMsgs(static_cast<unsigned>(n));
    // Oldest first, so that pushing them in order rebuilds the chain.
    for (long i = 0; i < n; ++i) {
        // message(0) is the newest. With three messages the loop takes 2, 1 and 0, while i counts
        // up through the list on the wire.
        Core_status_msg const* m = status.message(n - 1 - i);
        auto b = msgs[static_cast<unsigned>(i)];
        b.setCode(m->code());
        b.setNoChain(m->no_chain());
        // Keeps the count between 0 and 2. read_status() pushes a message with two arguments at
        // the most, so a third would be lost there anyway.
        int const nargs = m->nargs() < 0 ? 0 : (m->nargs() > 2 ? 2 : m->nargs());
        auto args = b.initArgs(static_cast<unsigned>(nargs));
        for (int j = 0; j < nargs; ++j) write_arg(m->arg(j), args[static_cast<unsigned>(j)]);
    }
}

// Rebuilds the chain by pushing the messages in the order they arrive, the reverse of how
// write_status() walked it. Throws when there are too many or one does not decode.
void read_status(::Status::Reader in, Core_status& status) {
    auto msgs = in.getMsgs();
    KJ_REQUIRE(msgs.size() <= static_cast<unsigned long>(MAX_STATUS_MESSAGES),
               "a status of too many messages", msgs.size());
    // Cap'n Proto decodes as it is read: a message that does not decode throws half way, and the
    // status it was to replace stays as it was.
    Core_status read;
    for (auto m : msgs) {
        auto args = m.getArgs();
        // One pair for each message: they hold the text of its arguments until the push is over.
        std::string k0, k1;
        if (args.size() == 0) {
            read.push(m.getCode());
        } else if (args.size() == 1) {
            read.push(m.getCode(), read_arg(args[0], k0));
        } else {
            read.push(m.getCode(), read_arg(args[0], k0), read_arg(args[1], k1));
        }
        if (m.getNoChain())
            read.set_no_chain(true);
    }
    status = std::move(read);
}

void write_cursor(Orvo_design_cursor const& dc, ::Cursor::Builder out) {
    // An invalid cursor travels as a flag alone, and read_cursor() turns it back into an empty
    // cursor.
    if (!dc.is_valid()) {
        out.setIsNull(true);
        return;
    }
    Core_sbuf buf;
    dc.pathname(buf, false);
    out.setPath(text_of(buf.rstr()));
    // The path alone does not tell what it names, so the kind goes with it for the lookup at the
    // other end. An extended cursor counts as a pin even when its position flags say net; whatever
    // is neither goes as an instance.
    long kind = Orvo_design_viewpoint::REF_INSTANCE;
    if (dc.is_extended())
        kind = Orvo_design_viewpoint::REF_PIN;
    else if (dc.position_flags() == Orvo_design_link::POS_NET)
        kind = Orvo_design_viewpoint::REF_NET;
    out.setKind(static_cast<int32_t>(kind));
}

bool read_cursor(::Cursor::Reader in, Orvo_design_viewpoint* vpt, std::string const& peer,
                 Orvo_design_cursor& out, Core_status& status) {
    // A null cursor is a valid value and needs no viewpoint, so it is handled before vpt is
    // tested.
    if (in.getIsNull()) {
        out = Orvo_design_cursor();
        return true;
    }
    std::string const path = string_of(in.getPath());
    long const kind = in.getKind();
    if (vpt == nullptr)
        return unknown(path, peer, status);
    // The root is taken straight from the viewpoint and is not looked up by path.
    if (kind == Orvo_design_viewpoint::REF_INSTANCE && path == "/") {
        out = vpt->root_design_cursor();
        return out.is_valid() || unknown(path, peer, status);
    }
    // The lookup's own messages stay in this local status. The caller gets the uniform "unknown
    // object" message with the path and the peer instead.
    Core_status local;
    out = vpt->hier_ref(path, local, Orvo_design_cursor::NULL_DC, kind);
    if (local.holds_error() || !out.is_valid())
        return unknown(path, peer, status);
    return true;
}

void write_prop(Orvo_prop const& prop, ::Prop::Builder out) {
    Orvo_prop_name const& name = prop.get_prop_name();
    // A property without a name differs from one whose name is empty, hence the separate flag.
    out.setHasName(!name.null());
    if (!name.null())
        out.setName(text_of(name.text()));
    out.setType(prop.prop_type());
    // Text is written for string types only, while the two numbers are written whatever the type.
    // read_prop() then picks the field that the type calls for.
    if (Orvo_prop::is_string_type(prop.prop_type()))
        out.setText(text_of(prop.get_str_value()));
    out.setInt(prop.get_int_value());
    out.setReal(prop.get_real_value());
}

Orvo_prop read_prop(::Prop::Reader in) {
    // The name is set before the value, and a type that none of the cases accepts still yields the
    // named property.
    Orvo_prop prop;
    if (in.getHasName())
        prop.set_prop_name(Orvo_prop_name(string_of(in.getName())));
    int const type = in.getType();
    std::string const text = string_of(in.getText());
    switch (type) {
        case ORVO_PROP_STRING:
            prop.set_str_value(Core_rstr(text), false);
            break;
        // Both integer kinds share one setter. The type is passed along so that the property keeps
        // the kind it had.
        case ORVO_PROP_INT:
        case ORVO_PROP_INT7:
            prop.set_int_value(static_cast<long>(in.getInt()), type);
            break;
        case ORVO_PROP_REAL:
            prop.set_real_value(in.getReal());
            break;
        case ORVO_PROP_NULL:
            prop.set_null_value();
            break;
        default:
            // Extended kinds keep their code; anything unknown arrives as a name only.
            if (Orvo_prop::is_extended_type(type))
                prop.set_extended_value(Core_rstr(text), type, false);
            break;
    }
    return prop;
}

void write_change_queue(Chd_change_list const* queue, ::ChangeQueue::Builder out) {
    // A null queue and an empty one are different things to the receiver, so presence is written
    // first and nothing follows for null.
    out.setPresent(queue != nullptr);
    if (queue == nullptr)
        return;
    out.setBaMgrId(queue->ba_mgr_id());
    out.setPrimOrParam(queue->prim_or_param());
    out.setClearBa(queue->clear_ba());
    Chd_history_mark const& mark = queue->history_mark();
    out.setHistoryStep(mark.step);
    out.setHistorySerial(mark.serial);
    out.setHistoryWho(kj::StringPtr(mark.who.c_str(), mark.who.size()));
    // A Cap'n Proto list gets its length when it is made and cannot grow. The loop below therefore
    // also stops at items.size(), should the scan yield more than nitems() said.
    auto items = out.initItems(static_cast<unsigned>(queue->nitems()));
    unsigned i = 0;
    Core_slist_scanner scan(queue);
    while (scan.next() && i < items.size()) {
        auto const* item = static_cast<Chd_change_item const*>(scan.curr());
        auto b = items[i++];
        write_cursor(item->design_cursor(), b.initCursor());
        write_prop(item->old_prop(), b.initOldProp());
        write_prop(item->new_prop(), b.initNewProp());
        b.setPoint(item->point());
        b.setChangeType(item->change_type());
        b.setConnChange(item->conn_change());
        b.setPrimException(item->prim_exception());
        b.setBaMgrId(item->ba_mgr_id());
    }
}

// Fills the list as it goes, so after a false result it may hold the header values and some of the
// items; the caller should not use it then.
bool read_change_queue(::ChangeQueue::Reader in, Orvo_design_viewpoint* vpt,
                       std::string const& peer, Chd_change_list& out, Core_status& status) {
    out.set_ba_mgr_id(static_cast<long>(in.getBaMgrId()));
    out.set_prim_or_param(in.getPrimOrParam());
    out.set_clear_ba(in.getClearBa());
    int const step = in.getHistoryStep();
    // The number comes from the peer and is checked against the enum's first and last values
    // before the cast. The test relies on FRESH and REDO staying the outermost steps.
    if (step < Chd_history_mark::FRESH || step > Chd_history_mark::REDO)
        return unknown("history step " + std::to_string(step), peer, status);
    Chd_history_mark mark;
    mark.step = static_cast<Chd_history_mark::Step>(step);
    mark.serial = in.getHistorySerial();
    mark.who = string_of(in.getHistoryWho());
    out.set_history_mark(mark);
    for (auto item : in.getItems()) {
        Orvo_design_cursor dc;
        // A single cursor that cannot be found here fails the whole queue; changes are not skipped
        // one by one.
        if (!read_cursor(item.getCursor(), vpt, peer, dc, status))
            return false;
        int const type = item.getChangeType();
        // The same kind of range check as for the history step: a new change type has to lie
        // between these two to be accepted.
        if (type < Chd_client::CHD_ADD_PROP || type > Chd_client::CHD_SAVE_VPT)
            return unknown("change type " + std::to_string(type), peer, status);
        out.append_change(dc, read_prop(item.getOldProp()), read_prop(item.getNewProp()),
                          item.getPoint(), static_cast<Chd_client::CHD_CHANGE_TYPE>(type),
                          item.getConnChange(), item.getPrimException(),
                          static_cast<long>(item.getBaMgrId()));
    }
    return true;
}

void write_stored(Pelk_do__Ref const& object, ::StoredRef::Builder out) {
    if (object.null()) {
        out.setIsNull(true);
        return;
    }
    out.setPath(text_of(object->do_pathname()));
    std::string const uid = object->uid().to_string();
    out.setUid(kj::StringPtr(uid.c_str(), uid.size()));
}

bool read_stored(::StoredRef::Reader in, std::string const& peer, Pelk_idable__Ref& out,
                 Core_status& status) {
    // Cleared first, so that a null reference succeeds with an empty result and not with what the
    // caller had there.
    out = Pelk_idable__Ref();
    if (in.getIsNull())
        return true;
    std::string const path = string_of(in.getPath());
    Pelk_store* store = Pelk_store::current();
    Pelk_do__Ref object = store->find(Core_rstr(path));
    // The store is asked for the object it already has before it is told to open it. Messages from
    // the opening stay in the local status, as failure is reported below in the uniform way.
    if (object.null()) {
        Core_status local;
        object = store->open(Core_rstr(path), local);
    }
    // The result is null both when no object was found and when the object is no Pelk_idable, so
    // one test covers the two.
    out = Pelk_ref_cast<Pelk_idable>(object);
    if (out.null())
        return unknown(path, peer, status);
    return true;
}

void write_reload_list(Chd_reload_list const* list, ::ReloadList::Builder out) {
    out.setPresent(list != nullptr);
    if (list == nullptr)
        return;
    out.setReloadOption(list->reload_option);
    // The list is sized once, and the loop runs over that size so that each slot gets its entry.
    // An object that is null takes a slot too, marked as null.
    auto refs = out.initRefs(static_cast<unsigned>(list->count()));
    for (unsigned i = 0; i < refs.size(); ++i)
        write_stored(list->index(static_cast<long>(i)), refs[i]);
}

bool read_reload_list(::ReloadList::Reader in, std::string const& peer, Chd_reload_list& out,
                      Core_status& status) {
    out.reload_option = in.getReloadOption();
    // Null references are appended like the others, so positions match the sender's list. After a
    // false result the list may hold the entries read before the bad one.
    for (auto r : in.getRefs()) {
        Pelk_idable__Ref ref;
        if (!read_stored(r, peer, ref, status))
            return false;
        out.append(ref);
    }
    return true;
}

void write_cursor_list(Orvo_design_cursor_blist const* list, ::CursorList::Builder out) {
    out.setPresent(list != nullptr);
    if (list == nullptr)
        return;
    auto cursors = out.initCursors(static_cast<unsigned>(list->count()));
    for (unsigned i = 0; i < cursors.size(); ++i)
        write_cursor((*list)[static_cast<long>(i)], cursors[i]);
}

bool read_cursor_list(::CursorList::Reader in, Orvo_design_viewpoint* vpt, std::string const& peer,
                      Orvo_design_cursor_blist& out, Core_status& status) {
    // An absent list reads as no cursors and succeeds. Whether the sender had a null list or an
    // empty one can be told only from the message's present flag.
    for (auto c : in.getCursors()) {
        Orvo_design_cursor dc;
        if (!read_cursor(c, vpt, peer, dc, status))
            return false;
        out.append(dc);
    }
    return true;
}

void write_trov_id(Trov_id const& id, ::TrovId::Builder out) {
    out.setKind(id.kind());
    out.setNumber(id.number());
    out.setPath(kj::StringPtr(id.path().c_str(), id.path().size()));
}

Trov_id read_trov_id(::TrovId::Reader in) {
    int kind = in.getKind();
    // A kind outside the known range becomes UNKNOWN and is not an error, unlike in
    // read_change_queue(). The number and the path are kept as they came.
    if (kind < Trov_id::UNKNOWN || kind > Trov_id::BA_MGR)
        kind = Trov_id::UNKNOWN;
    return Trov_id(static_cast<Trov_id::Kind>(kind), static_cast<long>(in.getNumber()),
                   string_of(in.getPath()));
}

void write_status_queue(Chd_status_list const* queue, ::StatusQueue::Builder out) {
    out.setPresent(queue != nullptr);
    if (queue == nullptr)
        return;
    auto list = out.initStatuses(static_cast<unsigned>(queue->nitems()));
    unsigned i = 0;
    Core_slist_scanner scan(queue);
    while (scan.next() && i < list.size()) {
        auto const* st = static_cast<Core_status const*>(scan.curr());
        // A null entry leaves its slot as a status without messages but still uses up the index,
        // so the statuses after it keep their places.
        if (st != nullptr)
            write_status(*st, list[i]);
        ++i;
    }
}

// The caller owns the list returned; null means the sender had no queue. It throws on too many
// statuses, too many messages or a message that does not decode.
Chd_status_list* read_status_queue(::StatusQueue::Reader in) {
    if (!in.getPresent())
        return nullptr;
    auto statuses = in.getStatuses();
    KJ_REQUIRE(statuses.size() <= static_cast<unsigned long>(MAX_QUEUED_STATUSES),
               "a status queue of too many statuses", statuses.size());
    // The whole queue holds no more messages than one status may.
    unsigned long messages = 0;
    // The messages are counted over the whole queue before any is decoded. The limit inside
    // read_status() holds for one status at a time and would let many long ones through together.
    for (auto s : statuses) messages += s.getMsgs().size();
    KJ_REQUIRE(messages <= static_cast<unsigned long>(MAX_STATUS_MESSAGES),
               "a status queue of too many messages", messages);
    // A message that does not decode throws half way: the list goes with it.
    std::unique_ptr<Chd_status_list> queue(new Chd_status_list);
    for (auto s : statuses) {
        Core_status st;
        read_status(s, st);
        queue->append_status(st);
    }
    return queue.release();
}

}  // namespace chd_wire
