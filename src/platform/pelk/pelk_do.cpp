/*
 * Implements the life cycle of a persistent object: registering with a session, counted release,
 * locking, loading, writing and salvaging its stored entry. A write puts the content under a fresh
 * version uuid and remembers that uuid in memory. Completing a save, which must follow the write,
 * succeeds only while the stored entry still carries it. Loading goes the other way and takes the
 * uid and version from the entry once its content has been read. Failures are pushed onto the
 * caller's status, and named fault points let several operations be made to fail on purpose.
 */
#include "chd/pelk/pelk_do.h"

#include "chd/core/core_fault.h"
#include "chd/pelk/pelk_store.h"

namespace {

// The part after the last slash: "lib/cell/top" gives "top", a path without a slash is returned
// whole, and "lib/" gives an empty name.
std::string leaf_of(std::string const& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Pelk_do::Pelk_do(Core_rstr const& path) : Pelk_do(path, Pelk_store::current()) {}

// name_ is computed from path_, so path_ must stay declared before name_ in the class. An object
// with an empty path is not registered with the session.
Pelk_do::Pelk_do(Core_rstr const& path, Pelk_store* store)
    : path_(path.to_string()), name_(leaf_of(path_)), uid_(true) {
    if (store && !path_.empty())
        store->attach(this);
}

Pelk_do::~Pelk_do() {
    if (store_)
        store_->detach(this);
}

void Pelk_do::release() const {
    if (--ref_count_ != 0)
        return;
    // Deleting an object drops the counts it holds, which may delete what it
    // uses, and so on down a hierarchy. The deletions are queued and done one
    // after the other by the outermost release, so the stack does not grow
    // with the depth of a design. Never destroyed: releases during exit work.
    static std::vector<Pelk_do const*>* const pending = new std::vector<Pelk_do const*>;
    static bool draining = false;
    pending->push_back(this);
    if (draining)
        return;
    draining = true;
    // If A holds the last reference to B, deleting A re-enters release for B, which only queues B
    // and returns; this loop then deletes B.
    while (!pending->empty()) {
        Pelk_do const* next = pending->back();
        // Popped before the delete, because the destructor may push more objects onto the same
        // vector.
        pending->pop_back();
        delete next;
    }
    draining = false;
}

bool Pelk_do::has_lock() const {
    return store_ && !path_.empty() && store_->holds_lock(path_);
}

Pelk_lock_ptr Pelk_do::lock(long, Core_status& status, long, long) {
    if (Core_fault::fail("pelk.lock", status))
        return Pelk_lock_ptr();
    // Calls grant_lock rather than lock_path, since the fault point has already been checked
    // above.
    Pelk_store* store = store_or_fail(status);
    return store ? store->grant_lock(path_, status) : Pelk_lock_ptr();
}

void Pelk_do::unlock() {
    if (store_)
        store_->unlock_path(path_);
}

void Pelk_do::do_current_sequence_number(Pelk_do__Ref const& object, Core_status& status,
                                         Core_uuid& version, void* reserved1, void* reserved2) {
    do_current_sequence_number(object.get(), status, version, reserved1, reserved2);
}

void Pelk_do::do_current_sequence_number(Pelk_do const* object, Core_status& status,
                                         Core_uuid& version, void*, void*) {
    if (Core_fault::fail("pelk.current_sequence_number", status))
        return;
    if (!object) {
        status.push(PELK_NULL_OBJECT, "");
        return;
    }
    Pelk_store* store = object->store_or_fail(status);
    if (!store)
        return;
    Pelk_entry entry;
    if (!store->backend().get(object->path_, entry)) {
        // A false get means either absent or a backend failure. take_failure must come right after
        // it, because the next backend call forgets the failure.
        if (store->backend().take_failure(status))
            return;
        version = Core_uuid();  // never stored: like a new object's in-memory version
        return;
    }
    if (entry.damaged) {
        status.push(PELK_DAMAGED, object->path_);
        return;
    }
    version = entry.version;
}

void Pelk_do::salvage(Core_rstr const& path, Pelk_type_rep const& type, bool keep_lock,
                      Core_status& status, Pelk_lock_ptr* const lock) {
    // Emptied first, so every early return leaves the caller without a stale lock.
    if (lock)
        *lock = Pelk_lock_ptr();
    if (Core_fault::fail("pelk.salvage", status))
        return;
    Pelk_store* store = Pelk_store::current();
    std::string const key = path.to_string();
    Pelk_entry entry;
    if (!store->backend().get(key, entry)) {
        if (!store->backend().take_failure(status))
            status.push(PELK_NOT_STORED, path);
        return;
    }
    Pelk_type_rep const* stored = Pelk_type_mgr::global_type_mgr()->get(entry.type_name);
    // The stored type may be the requested one or derived from it: an entry of type "pelk_idable"
    // passes for pelk_do, but not the reverse. A type name with no registered record is refused
    // too.
    if (!stored || !stored->is_derived_from(type)) {
        status.push(PELK_TYPE_MISMATCH, path, entry.type_name);
        return;
    }
    // A backend that keeps earlier versions brings the last sound one back; false when it
    // kept none.
    if (entry.damaged && !store->backend().set_damaged(key, false)) {
        if (!store->backend().take_failure(status))
            status.push(PELK_NOTHING_KEPT, path);
        return;
    }
    if (!keep_lock)
        return;
    // A refused lock is reported in status but does not undo the salvage.
    Pelk_lock_ptr granted = store->grant_lock(key, status);
    if (lock)
        *lock = granted;
}

bool Pelk_do::load_stored(Core_status& status) {
    Pelk_store* store = store_or_fail(status);
    Pelk_entry entry;
    if (!store || !store->read_entry(path_, entry, status))
        return false;
    // Unlike salvage, this needs the exact type name; a derived type is refused.
    if (entry.type_name != type()->name()) {
        status.push(PELK_TYPE_MISMATCH, path_, entry.type_name);
        return false;
    }
    Core_btagstream in(std::move(entry.content));
    // Collects what read_content reports; it reaches the caller only when the load fails, ahead of
    // PELK_BAD_CONTENT.
    Core_status local;
    // The content opens the objects it names; none of them may lead back here.
    if (!store->begin_reading(path_, status))
        return false;
    bool const read = read_content(in, local);
    // Must run whether or not the read succeeded, or the path would stay marked and later reads of
    // it would be taken for a cycle.
    store->end_reading(path_);
    if (!read || in.failed()) {
        if (local.holds_error())
            status.push(local);
        status.push(PELK_BAD_CONTENT, path_);
        return false;
    }
    uid_ = entry.uid;
    version_ = entry.version;
    return true;
}

void Pelk_do::complete_save(Core_status& status, bool) {
    if (Core_fault::fail("pelk.save_complete", status))
        return;
    Pelk_store* store = store_or_fail(status);
    Pelk_entry entry;
    if (!store || !store->read_entry(path_, entry, status))
        return;
    // Differs when another version was stored after this object's last write or load, so the save
    // is not counted.
    if (entry.version != version_) {
        status.push(PELK_SAVE_INCOMPLETE, path_);
        return;
    }
    ++completed_saves_;
}

Pelk_file_ptr Pelk_do::file(Core_status& status) {
    if (Core_fault::fail("pelk.file", status))
        return Pelk_file_ptr();
    if (path_.empty()) {
        status.push(PELK_NO_FILE, path_);
        return Pelk_file_ptr();
    }
    return Pelk_file_ptr(std::make_shared<Pelk_file>(path_));
}

Pelk_store* Pelk_do::store_or_fail(Core_status& status) const {
    if (!store_)
        status.push(PELK_NO_STORE, path_);
    return store_;
}

Pelk_do__Ref Pelk_do::referenced_object(long position) const {
    // Positions count from 1: with three references, 1 answers refs_[0] and 3 answers refs_[2],
    // while 0 and 4 answer the null reference.
    if (position < 1 || position > static_cast<long>(refs_.size()))
        return Pelk_do__Ref();
    return refs_[static_cast<std::size_t>(position - 1)];
}

void Pelk_do::add_reference(Pelk_do__Ref const& object) {
    refs_.push_back(object);
}

// The base class stores no content of its own; a class overriding this needs a read_content that
// reads the same data back.
void Pelk_do::write_content(Core_btagstream&) const {}

bool Pelk_do::read_content(Core_btagstream&, Core_status&) {
    return true;
}

void Pelk_idable::write(Core_status& status) {
    if (Core_fault::fail("pelk.write", status))
        return;
    Pelk_do& self = *this;
    Pelk_store* store = self.store_or_fail(status);
    if (!store)
        return;
    Core_btagstream out;
    write_content(out);
    if (out.failed()) {
        status.push(PELK_BAD_CONTENT, self.path_);
        return;
    }
    // The uid stays the same across writes and only the version is new. The damaged flag keeps its
    // default of false, so a successful write replaces a damaged entry with an undamaged one.
    Pelk_entry entry;
    entry.type_name = type()->name();
    entry.uid = self.uid_;
    entry.version = Core_uuid(true);
    entry.content = out.take_bytes();
    Pelk_backend& backend = store->backend();
    // The lock is checked in the same step as the store: a lock another session takes
    // after a separate check would not keep this write out.
    std::string holder;
    if (!backend.put_unless_locked(self.path_, entry, store->session_id(), holder)) {
        if (!backend.take_failure(status))
            status.push(PELK_LOCKED, self.path_, holder);
        return;
    }
    if (backend.take_failure(status))
        return;
    // Set only once the entry is stored, so a refused or failed write leaves the earlier version
    // in memory.
    self.version_ = entry.version;
}
