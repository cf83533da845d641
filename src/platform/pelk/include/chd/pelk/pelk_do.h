// Persistent objects of the object store.
//
// A Pelk_do is an object that lives in memory and may be stored: it has a
// type record, a path in its store (do_pathname(), e.g. "/lib/top/vpt") and a
// name (the last component of the path), a uid that stays the same across
// versions, and the uuid of the version it holds in memory. The store keeps a
// stored version of the object (type, uid, version uuid and the content the
// object wrote with the tagged stream); write() makes the stored version the
// one in memory, and another session or a test may store a newer version
// without touching the object in memory (Pelk_store::store_version), which
// do_current_sequence_number then reports.
//
// Ownership: objects are built with `new` and owned by counted references
// (Pelk_ref, intrusive count). An object registers itself under its path with
// the store it was built in, which only points at it; the store must not be
// relied on to keep an object alive, and an object outliving its store is
// detached from it (store() becomes null and stored operations answer
// PELK_NO_STORE). Nothing here throws; failures are pushed onto the status. Every operation
// that reads or writes the store may also fail with its backend's own failure (a store
// file's codes, Pelk_backend::take_failure) where the lists below name the store's codes.
//
// Derived classes (the models of the design data layer) store their state by
// overriding write_content/read_content, and name the objects they reference
// through reference_count/referenced_object for Pelk_do_reference_scanner.
#ifndef PELK_PELK_DO_H
#define PELK_PELK_DO_H

#include "chd/pelk/pelk_export.h"

#include <string>
#include <vector>

#include "chd/core/core_btagstream.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/core/core_uuid.h"
#include "chd/pelk/pelk_codes.h"
#include "chd/pelk/pelk_lock.h"
#include "chd/pelk/pelk_ref.h"
#include "chd/pelk/pelk_type.h"

class Pelk_store;

class CHD_PELK_EXPORT Pelk_do {
  public:
    // An object at path in the current store (Pelk_store::current()); an
    // empty path gives an object that belongs to no store.
    explicit Pelk_do(Core_rstr const& path);
    // An object at path in store; a null store or an empty path gives an
    // object that belongs to no store. If another live object of store is
    // registered under path already, that one stays the store's object for
    // the path (registered() is false for this one).
    Pelk_do(Core_rstr const& path, Pelk_store* store);
    Pelk_do() : Pelk_do(Core_rstr(""), nullptr) {}
    virtual ~Pelk_do();
    Pelk_do(Pelk_do const&) = delete;
    Pelk_do& operator=(Pelk_do const&) = delete;

    // --- identity -------------------------------------------------------
    virtual Pelk_type_rep const* type() const { return &Pelk_do__Pelk_type_rep; }
    Core_rstr name() const { return Core_rstr(name_); }
    Core_rstr do_pathname() const { return Core_rstr(path_); }
    // Stable identity: kept by write and by loading a stored version.
    // Both are virtual: a derived object may answer with identities it keeps
    // itself; write and load_stored work on the object's own ones.
    virtual Core_uuid const& uid() const { return uid_; }
    // The version held in memory: nil until the object was written or loaded.
    virtual Core_uuid const& version() const { return version_; }
    Pelk_store* store() const { return store_; }
    bool registered() const { return registered_; }

    // --- counting (used by Pelk_ref) -----------------------------------
    void add_ref() const { ++ref_count_; }
    // Deletes the object with its last count. What that deletion releases in
    // turn is deleted before the outermost release returns, one object after
    // the other (no recursion however deep the objects use one another).
    void release() const;
    long ref_count() const { return ref_count_; }

    // --- locks -----------------------------------------------------------
    // True when this object's store session holds the lock on its path.
    virtual bool has_lock() const;
    // Asks the store for the lock on the object's path; mode, wait and flags
    // are accepted for the callers' sake and not interpreted (pass 0). A lock
    // this session holds already is granted again. Failures, with a null
    // handle: the fault point "pelk.lock"; PELK_NO_STORE; PELK_DAMAGED (path)
    // when the stored file is damaged; PELK_LOCKED (path, owner) when another
    // session holds the lock.
    virtual Pelk_lock_ptr lock(long mode, Core_status& status, long wait, long flags);
    // Gives this session's lock on the path up (nothing when not held).
    void unlock();

    // --- stored versions -------------------------------------------------
    // Reads the version uuid stored for object into version. Nothing stored
    // yet answers the nil uuid without error. Failures (version unchanged):
    // the fault point "pelk.current_sequence_number"; PELK_NULL_OBJECT;
    // PELK_NO_STORE; PELK_DAMAGED. reserved1 and reserved2 are not used
    // (pass null).
    static void do_current_sequence_number(Pelk_do__Ref const& object, Core_status& status,
                                           Core_uuid& version, void* reserved1, void* reserved2);
    static void do_current_sequence_number(Pelk_do const* object, Core_status& status,
                                           Core_uuid& version, void* reserved1, void* reserved2);

    // Repairs the damaged stored file at path in the current store so that
    // it can be locked again; an undamaged file is left as it is. The stored
    // type must derive from type. With keep_lock true the current session
    // also takes the lock on the path (failing as lock() does) and, when
    // lock is not null, *lock receives the handle; otherwise *lock is made
    // null. A backend that keeps earlier versions brings back the last sound
    // one. Failures, repairing nothing: the fault point "pelk.salvage";
    // PELK_NOT_STORED (path); PELK_TYPE_MISMATCH (path, stored type name);
    // PELK_NOTHING_KEPT (path) when no sound version is kept; the backend's own
    // failure (take_failure).
    static void salvage(Core_rstr const& path, Pelk_type_rep const& type, bool keep_lock,
                        Core_status& status, Pelk_lock_ptr* const lock);

    // Replaces the in-memory state by the stored version (read_content) and
    // takes its version uuid. On any failure nothing changes in memory:
    // PELK_NO_STORE; PELK_NOT_STORED; PELK_DAMAGED; PELK_TYPE_MISMATCH (path,
    // stored type name); PELK_BAD_CONTENT (path) when the content does not
    // read back completely; PELK_CYCLE and PELK_TOO_DEEP when the objects its
    // content names lead back to it or go too deep (Pelk_store::open).
    bool load_stored(Core_status& status);

    // --- save ----------------------------------------------------------
    // Finishes a save after the write: checks that the store holds, undamaged,
    // the version this object holds in memory, and counts the save. flag is
    // accepted for the callers' sake (callers pass true). Failures: the fault
    // point "pelk.save_complete"; PELK_NO_STORE; PELK_NOT_STORED; PELK_DAMAGED;
    // PELK_SAVE_INCOMPLETE (path) when the stored version is another one.
    virtual void complete_save(Core_status& status, bool flag);
    long completed_saves() const { return completed_saves_; }

    // --- files -----------------------------------------------------------
    // The file the object is stored in. Failures, with a null handle: the
    // fault point "pelk.file"; PELK_NO_FILE (path) for an object without a
    // path.
    virtual Pelk_file_ptr file(Core_status& status);

    // --- references ------------------------------------------------------
    // The objects this object refers to, at positions 1 to reference_count();
    // a position may hold the null reference. The defaults answer the list
    // kept with add_reference.
    virtual long reference_count() const { return static_cast<long>(refs_.size()); }
    // The object at position (null outside 1..reference_count()).
    virtual Pelk_do__Ref referenced_object(long position) const;
    // Counted: two objects that refer to each other keep each other alive
    // until one of them clears its references.
    void add_reference(Pelk_do__Ref const& object);  // null is kept as an empty position
    void clear_references() { refs_.clear(); }

    // --- content hooks -----------------------------------------------
    // Appends the object's state to out. The default writes nothing.
    virtual void write_content(Core_btagstream& out) const;
    // Reads a state written by write_content. It must either read all of it
    // and return true, or leave the object unchanged, push a code if it
    // wants, and return false (read into temporaries, then commit). The
    // default reads nothing and returns true.
    virtual bool read_content(Core_btagstream& in, Core_status& status);

  protected:
    // For the store when it opens a stored object, and for derived classes
    // that rebuild an object with a known identity.
    void set_uid(Core_uuid const& uid) { uid_ = uid; }
    void set_version(Core_uuid const& version) { version_ = version; }
    // For objects whose name is not the last component of their path (the
    // path, and so the registration, stays).
    void set_name(Core_rstr const& name) { name_ = name.to_string(); }

  private:
    friend class Pelk_store;
    friend class Pelk_idable;

    // The object's store, or null with PELK_NO_STORE (path) pushed.
    Pelk_store* store_or_fail(Core_status& status) const;

    mutable long ref_count_ = 0;
    std::string path_;
    std::string name_;
    Core_uuid uid_;
    Core_uuid version_;
    Pelk_store* store_ = nullptr;
    bool registered_ = false;
    long completed_saves_ = 0;
    std::vector<Pelk_do__Ref> refs_;
};

// A persistent object that can be written to its store.
class CHD_PELK_EXPORT Pelk_idable : public Pelk_do {
  public:
    explicit Pelk_idable(Core_rstr const& path) : Pelk_do(path) {}
    Pelk_idable(Core_rstr const& path, Pelk_store* store) : Pelk_do(path, store) {}
    Pelk_idable() = default;

    Pelk_type_rep const* type() const override { return &Pelk_idable__Pelk_type_rep; }

    // Stores the in-memory state as a new version (type, uid, a new version
    // uuid, write_content's bytes, not damaged) and makes it the in-memory
    // version; afterwards do_current_sequence_number answers version().
    // Failures, nothing stored and nothing changed: the fault point
    // "pelk.write"; PELK_NO_STORE; PELK_LOCKED (path, owner) when another
    // session holds the lock on the path.
    virtual void write(Core_status& status);
};

template <class T>
void Pelk_ref<T>::acquire() const {
    if (p_)
        static_cast<Pelk_do const*>(p_)->add_ref();
}

template <class T>
void Pelk_ref<T>::drop() {
    if (!p_)
        return;
    Pelk_do const* p = p_;
    p_ = nullptr;
    p->release();
}

#endif
