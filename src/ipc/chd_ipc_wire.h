// Conversions between the library's objects and the link's messages (chd_link.capnp).
//
// Writers only read the library's objects. Readers resolve names in this process's design data:
// a design object by its path in the viewpoint given, a stored object by its path in the current
// store session (opening it when it is not in memory). The uid travels beside the path but does
// not decide: processes that built the same design from its text hold the same objects under
// the same paths with uids of their own. A name that finds nothing (a name with a zero byte in
// it finds nothing either) pushes CHD_IPC_UNKNOWN_OBJECT (the name, the peer) and CHD_FAILED and makes the reader answer
// false; what it built so far is left to the caller to drop.
#ifndef CHD_SRC_IPC_CHD_IPC_WIRE_H
#define CHD_SRC_IPC_CHD_IPC_WIRE_H

#include <string>

#include "chd/chd_change.h"
#include "chd/chd_reload.h"
#include "chd/chd_status_list.h"
#include "chd_link.capnp.h"
#include "chd/core/core_status.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/trov_id.h"

namespace chd_wire {

// A status of more messages, or a status queue of more statuses, is no status this library
// writes: a few hundred bytes of a peer's message could otherwise ask for millions of them.
long const MAX_STATUS_MESSAGES = 65536;
long const MAX_QUEUED_STATUSES = 65536;

// A peer's text as it may be printed on this process's terminal: control characters (those
// of ASCII and the C1 range in UTF-8) become '?', so that a peer cannot send escape sequences
// to the terminal; line feeds and tabs stay.
std::string printable(char const* text, std::size_t size);

void write_status(Core_status const& status, ::Status::Builder out);
// Replaces status with the one in the message. Throws (as Cap'n Proto's readers do for a
// message that does not decode) for a status of more than MAX_STATUS_MESSAGES messages; a
// status that throws leaves status as it was.
void read_status(::Status::Reader in, Core_status& status);

void write_cursor(Orvo_design_cursor const& dc, ::Cursor::Builder out);
bool read_cursor(::Cursor::Reader in, Orvo_design_viewpoint* vpt, std::string const& peer,
                 Orvo_design_cursor& out, Core_status& status);

void write_prop(Orvo_prop const& prop, ::Prop::Builder out);
Orvo_prop read_prop(::Prop::Reader in);

// A null queue is written as absent.
void write_change_queue(Chd_change_list const* queue, ::ChangeQueue::Builder out);
// Fills out (empty) with the items, resolved in vpt, and the queue's settings.
bool read_change_queue(::ChangeQueue::Reader in, Orvo_design_viewpoint* vpt,
                       std::string const& peer, Chd_change_list& out, Core_status& status);

void write_stored(Pelk_do__Ref const& object, ::StoredRef::Builder out);
bool read_stored(::StoredRef::Reader in, std::string const& peer, Pelk_idable__Ref& out,
                 Core_status& status);

void write_reload_list(Chd_reload_list const* list, ::ReloadList::Builder out);
bool read_reload_list(::ReloadList::Reader in, std::string const& peer, Chd_reload_list& out,
                      Core_status& status);

void write_cursor_list(Orvo_design_cursor_blist const* list, ::CursorList::Builder out);
bool read_cursor_list(::CursorList::Reader in, Orvo_design_viewpoint* vpt, std::string const& peer,
                      Orvo_design_cursor_blist& out, Core_status& status);

void write_trov_id(Trov_id const& id, ::TrovId::Builder out);
Trov_id read_trov_id(::TrovId::Reader in);

void write_status_queue(Chd_status_list const* queue, ::StatusQueue::Builder out);
// A list on the global heap with the statuses (the caller deletes it), or null when absent.
// Throws for more than MAX_QUEUED_STATUSES statuses or MAX_STATUS_MESSAGES messages in all.
Chd_status_list* read_status_queue(::StatusQueue::Reader in);

}  // namespace chd_wire

#endif
