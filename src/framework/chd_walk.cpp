// The client walk and the master's phase broadcast (see chd_walk.h).
#include "chd_walk.h"

#include <iostream>
#include <memory>

#include "../status/chd_timing.h"
#include "chd/chd_errmgr.h"
#include "core/core.h"

class Chd_walk_buffer {
  public:
    std::vector<Chd_client*> order;
};

namespace {

// One buffer per nesting depth (a callback may start another pass), kept for the thread's life so
// that passes after the first allocate nothing.
thread_local std::vector<std::unique_ptr<Chd_walk_buffer>> walk_buffers;
thread_local std::size_t walk_depth = 0;

Chd_walk_buffer* take_buffer() {
    if (walk_depth == walk_buffers.size())
        walk_buffers.emplace_back(new Chd_walk_buffer);
    return walk_buffers[walk_depth++].get();
}

void give_back_buffer() {
    if (walk_depth > 0)
        --walk_depth;
}

Chd_client* client_of(void* entry) {
    return static_cast<Chd_notify_item*>(entry)->Chd_notify_client();
}

}  // namespace

Chd_client_walk::Chd_client_walk(Chd_obj& obj, Chd_notify_list& list)
    : obj_(&obj), list_(&list), buffer_(take_buffer()), order_(&buffer_->order) {
    take_snapshot();
}

Chd_client_walk::~Chd_client_walk() {
    order_->clear();
    give_back_buffer();
}

bool Chd_client_walk::obj_live() const {
    return Chd_obj::is_live(obj_);
}

Chd_client* Chd_client_walk::next() {
    if (!obj_live())
        return nullptr;
    if (index_ >= static_cast<long>(order_->size()))
        return nullptr;
    return (*order_)[static_cast<std::size_t>(index_)];
}

bool Chd_client_walk::list_changed() const {
    return list_->nitems() != seen_count_ || list_->last() != seen_last_;
}

void Chd_client_walk::take_snapshot() {
    order_->clear();
    Core_slist_scanner scan(*list_);
    while (scan.next()) order_->push_back(client_of(scan.curr()));
    seen_count_ = list_->nitems();
    seen_last_ = list_->last();
    checked_ = false;
}

bool Chd_client_walk::present() {
    if (!obj_live())
        return false;
    if (!list_changed())
        return true;
    if (checked_ && checked_count_ == list_->nitems() && checked_last_ == list_->last())
        return present_;
    bool found = false;
    merged_position(&found);
    present_ = found;
    checked_ = true;
    checked_count_ = list_->nitems();
    checked_last_ = list_->last();
    return present_;
}

Core_rstr Chd_client_walk::client_name() {
    if (!present())
        return Chd_client::NULL_STRING;
    return (*order_)[static_cast<std::size_t>(index_)]->name();
}

// The clients still registered keep their order and new ones are appended, so the clients
// already called are the first entries of the list that match, in order, entries of the old
// order up to the current one. The first entry that does not is the next to call. Matching in
// order also tells a new client that took the address of a destroyed one from the original.
long Chd_client_walk::merged_position(bool* current_found) const {
    long const n = static_cast<long>(order_->size());
    long s = 0;
    long p = 0;
    bool found = false;
    Core_slist_scanner scan(*list_);
    while (scan.next()) {
        Chd_client* entry = client_of(scan.curr());
        long k = s;
        while (k < n && (*order_)[static_cast<std::size_t>(k)] != entry) ++k;
        if (k >= n || k > index_)
            break;
        if (k == index_)
            found = true;
        s = k + 1;
        ++p;
    }
    if (current_found != nullptr)
        *current_found = found;
    return p;
}

void Chd_client_walk::advance() {
    if (!obj_live())
        return;
    if (!list_changed()) {
        ++index_;
        return;
    }
    long const position = merged_position(nullptr);
    take_snapshot();
    index_ = position;
}

void chd_walk_fail(Chd_walk_failure const& failure, Chd_client_walk& walk, Core_status& status) {
    if (failure.line != nullptr) {
        std::cout << failure.line;
        std::cout.flush();
    }
    for (Chd_walk_code const& c : {failure.first, failure.second}) {
        if (c.code == 0)
            continue;
        if (c.client_name) {
            status.push(c.code, walk.client_name());
        } else {
            status.push(c.code, "");
        }
    }
}

void chd_walk_close_rejected(Chd_client_pass const& pass, Chd_client& client, Chd_client_walk& walk,
                             Core_status& status) {
    if (!walk.present())
        return;
    Core_status scratch;
    client.end_notify(pass.notify, pass.change, scratch);
    if (!scratch.holds_error())
        return;
    if (pass.end_after_reject_failed != nullptr) {
        std::cout << pass.end_after_reject_failed;
        std::cout.flush();
    }
    status.push(scratch);
}

void chd_walk_client_time(Chd_client_walk& walk) {
    if (!chd_timing_on())
        return;
    chd_timing_client_line(walk.client_name(), walk.kept_reading());
}

void chd_broadcast_begin(Chd_broadcast_pass const& pass) {
    chd_timing_line(pass.header);
    chd_timing_start();
}

void chd_broadcast_end(Chd_master& master, Chd_broadcast_pass const& pass, Core_status& status) {
    if (!status.holds_error()) {
        chd_timing_stop_line("#      Subtotal Cpu Time :   ");
        return;
    }
    if (!pass.recover_on_marker || status.code() != CHD_RECOVERY_REQUEST)
        return;
    status.pop();
    Core_status recovery;
    master.broadcast_error_recovery(recovery);
    if (recovery.holds_error()) {
        status.push(recovery);
    } else {
        status.push(CHD_RECOVERY_DONE, Chd_master::NULL_STRING);
    }
}
