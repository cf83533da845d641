#include "chd/pelk/pelk_store.h"

#include <set>
#include <vector>

#include "chd/core/core_fault.h"
#include "chd/pelk/pelk_codes.h"

namespace {

// Process-wide state of the sessions; never destroyed, so sessions with
// static storage may go away during exit in any order.
std::set<Pelk_store const*>& live_sessions() {
    // Created on first use, so a session with static storage in another unit can register before
    // this unit's own globals are set up.
    static std::set<Pelk_store const*>* const live = new std::set<Pelk_store const*>;
    return *live;
}

Pelk_store* g_current = nullptr;
// Starts at 1 because 0 means "no owner": lock_owner returns 0 for an unlocked path and acquire
// refuses 0 as an owner.
long g_next_session_id = 1;

}  // namespace

// --- backend --------------------------------------------------------------

Pelk_backend::~Pelk_backend() = default;

// With this default, a false result from another backend call is taken as an ordinary answer, such
// as a path that is not stored.
bool Pelk_backend::take_failure(Core_status&) {
    return false;
}

bool Pelk_backend::begin_batch(Core_status&) {
    return true;
}

bool Pelk_backend::end_batch(bool, Core_status&) {
    return true;
}

bool Pelk_backend::watch(Core_status& status) {
    status.push(PELK_WATCH_UNSUPPORTED, "");
    return false;
}

int Pelk_backend::watch_descriptor() const {
    return -1;
}

bool Pelk_backend::take_changes(std::vector<Pelk_change>&, Core_status& status) {
    status.push(PELK_WATCH_UNSUPPORTED, "");
    return false;
}

bool Pelk_backend::visit_entries(std::function<bool(Pelk_entry_info const&)> const& visit,
                                 Core_status& status) {
    std::vector<std::string> const all = paths();
    if (take_failure(status))
        return false;
    for (std::string const& path : all) {
        Pelk_entry entry;
        if (!get(path, entry)) {
            if (take_failure(status))
                return false;
            continue;  // removed meanwhile
        }
        Pelk_entry_info info;
        info.path = path;
        info.type_name = entry.type_name;
        info.uid = entry.uid;
        info.version = entry.version;
        info.size = static_cast<long long>(entry.content.size());
        info.sound = !entry.damaged;
        if (!visit(info))
            break;
    }
    return true;
}

bool Pelk_backend::list_locks(std::vector<Pelk_lock_info>& out, Core_status& status) {
    out.clear();
    std::vector<std::string> const all = paths();
    if (take_failure(status))
        return false;
    for (std::string const& path : all) {
        long const owner = lock_owner(path);
        if (take_failure(status))
            return false;
        if (owner == 0)
            continue;
        Pelk_lock_info info;
        info.path = path;
        info.owner_name = lock_owner_name(path);
        info.session = owner;
        info.alive = true;
        info.this_process = true;
        out.push_back(info);
    }
    return true;
}

bool Pelk_backend::check_storage(std::vector<std::string>& problems, Core_status&) {
    problems.clear();
    return true;
}

bool Pelk_backend::salvage(std::string const& path, Core_status& status) {
    if (!contains(path)) {
        if (!take_failure(status))
            status.push(PELK_NOT_STORED, path);
        return false;
    }
    if (!set_damaged(path, false)) {
        if (!take_failure(status))
            status.push(PELK_NOTHING_KEPT, path);
        return false;
    }
    return true;
}

bool Pelk_backend::put_unless_locked_here(std::string const& path, Pelk_entry const& entry,
                                          long writer, std::string& holder) {
    long const owner = lock_owner(path);
    if (owner != 0 && owner != writer) {
        holder = lock_owner_name(path);
        return false;
    }
    // The check cannot fail here; a failure of put, if the backend reports one, stays for
    // take_failure.
    put(path, entry);
    return true;
}

bool Pelk_memory_backend::put_unless_locked(std::string const& path, Pelk_entry const& entry,
                                            long writer, std::string& holder) {
    return put_unless_locked_here(path, entry, writer, holder);
}

// On a miss, out is left untouched.
bool Pelk_memory_backend::get(std::string const& path, Pelk_entry& out) const {
    auto it = entries_.find(path);
    if (it == entries_.end())
        return false;
    out = it->second;
    return true;
}

bool Pelk_memory_backend::contains(std::string const& path) const {
    return entries_.count(path) != 0;
}

void Pelk_memory_backend::put(std::string const& path, Pelk_entry const& entry) {
    entries_[path] = entry;
}

bool Pelk_memory_backend::remove(std::string const& path) {
    return entries_.erase(path) != 0;
}

bool Pelk_memory_backend::set_damaged(std::string const& path, bool damaged) {
    auto it = entries_.find(path);
    if (it == entries_.end())
        return false;
    it->second.damaged = damaged;
    return true;
}

std::vector<std::string> Pelk_memory_backend::paths() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (auto const& e : entries_) out.push_back(e.first);
    return out;
}

long Pelk_memory_backend::lock_owner(std::string const& path) const {
    auto it = locks_.find(path);
    return it == locks_.end() ? 0 : it->second.owner;
}

std::string Pelk_memory_backend::lock_owner_name(std::string const& path) const {
    auto it = locks_.find(path);
    return it == locks_.end() ? std::string() : it->second.owner_name;
}

// Asking again for a lock the same owner holds succeeds, but no count is kept: if session 3
// acquires a path twice, one release by 3 frees it. Any other owner gets false while the lock
// stands.
bool Pelk_memory_backend::acquire(std::string const& path, long owner,
                                  std::string const& owner_name) {
    if (owner == 0)
        return false;
    auto it = locks_.find(path);
    if (it != locks_.end())
        return it->second.owner == owner;
    locks_[path] = Lock{owner, owner_name};
    return true;
}

void Pelk_memory_backend::release(std::string const& path, long owner) {
    auto it = locks_.find(path);
    if (it != locks_.end() && it->second.owner == owner)
        locks_.erase(it);
}

void Pelk_memory_backend::release_all(long owner) {
    for (auto it = locks_.begin(); it != locks_.end();) {
        if (it->second.owner == owner) {
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
            // advances by itself only when nothing was erased.
            it = locks_.erase(it);
        } else {
            ++it;
        }
    }
}

// --- sessions -------------------------------------------------------------

Pelk_store::Pelk_store(std::shared_ptr<Pelk_backend> backend, char const* owner_name)
    : backend_(backend ? std::move(backend) : std::make_shared<Pelk_memory_backend>()),
      owner_name_(owner_name ? owner_name : ""),
      id_(g_next_session_id++) {
    live_sessions().insert(this);
}

Pelk_store::~Pelk_store() {
    backend_->release_all(id_);
    // Walks members_ rather than objects_, since objects that share a path with an earlier one are
    // only in members_. Clearing store_ keeps objects that outlive the session from pointing at
    // it.
    for (Pelk_do* object : members_) {
        object->store_ = nullptr;
        object->registered_ = false;
    }
    members_.clear();
    objects_.clear();
    live_sessions().erase(this);
    if (g_current == this)
        g_current = nullptr;
}

Pelk_store* Pelk_store::default_store() {
    // Process-wide, kept until exit.
    static Pelk_store* const store = new Pelk_store(nullptr, "default session");
    return store;
}

Pelk_store* Pelk_store::current() {
    return g_current ? g_current : default_store();
}

Pelk_store* Pelk_store::set_current(Pelk_store* store) {
    // Taken through current(), so the result is never null and can be passed back later to restore
    // the session. Passing null selects the default session.
    Pelk_store* previous = current();
    // A session that is gone cannot become current again.
    g_current = (store && live_sessions().count(store)) ? store : nullptr;
    return previous;
}

void Pelk_store::attach(Pelk_do* object) {
    object->store_ = this;
    members_.insert(object);
    // The first object attached for a path keeps the registration. If A and then B attach with
    // path "x", both are members but find sees only A, and detaching B leaves A's registration
    // alone.
    if (objects_.count(object->path_))
        return;
    objects_[object->path_] = object;
    object->registered_ = true;
}

void Pelk_store::detach(Pelk_do* object) {
    members_.erase(object);
    if (object->registered_) {
        // Looks up by the object's present path_, so path_ must still be what it was at attach;
        // otherwise the old key would keep pointing at this object.
        auto it = objects_.find(object->path_);
        if (it != objects_.end() && it->second == object)
            objects_.erase(it);
    }
    object->store_ = nullptr;
    object->registered_ = false;
}

Pelk_do__Ref Pelk_store::find(Core_rstr const& path) const {
    auto it = objects_.find(path.to_string());
    // An object no reference holds yet (under construction) or any more
    // (being destroyed) must not be handed out: its count would free it.
    if (it == objects_.end() || it->second->ref_count() == 0)
        return Pelk_do__Ref();
    return Pelk_do__Ref(it->second);
}

Pelk_do__Ref Pelk_store::open(Core_rstr const& path, Core_status& status) {
    // Asked for while its own content is read: the stored objects use each
    // other in a circle (the half-read object must not be handed out).
    if (reading_.count(path.to_string())) {
        status.push(PELK_CYCLE, path);
        return Pelk_do__Ref();
    }
    Pelk_do__Ref found = find(path);
    if (!found.null()) {
        if (!reloading_.empty() && leads_back(*found, path, status))
            return Pelk_do__Ref();
        return found;
    }
    Pelk_entry entry;
    if (!read_entry(path.to_string(), entry, status))
        return Pelk_do__Ref();
    Pelk_type_rep const* type = Pelk_type_mgr::global_type_mgr()->get(entry.type_name);
    Pelk_do* built = (type && type->factory()) ? type->factory()(path, this) : nullptr;
    if (!built) {
        status.push(PELK_UNKNOWN_TYPE, entry.type_name);
        return Pelk_do__Ref();
    }
    Pelk_do__Ref object(built);
    if (!object->load_stored(status))
        return Pelk_do__Ref();
    return object;
}

bool Pelk_store::holds_lock(Core_rstr const& path) const {
    return backend_->lock_owner(path.to_string()) == id_;
}

Pelk_lock_ptr Pelk_store::lock_path(Core_rstr const& path, Core_status& status) {
    if (Core_fault::fail("pelk.lock", status))
        return Pelk_lock_ptr();
    return grant_lock(path.to_string(), status);
}

void Pelk_store::unlock_path(Core_rstr const& path) {
    backend_->release(path.to_string(), id_);
}

Pelk_lock_ptr Pelk_store::grant_lock(std::string const& path, Core_status& status) {
    if (path.empty()) {
        status.push(PELK_NO_STORE, path);
        return Pelk_lock_ptr();
    }
    Pelk_entry entry;
    bool const stored = backend_->get(path, entry);
    // A path with nothing stored can still be locked; only a failure reported by the backend stops
    // here. The damage check also comes before acquire, so a refused damaged entry leaves no lock
    // behind.
    if (!stored && backend_->take_failure(status))
        return Pelk_lock_ptr();
    if (stored && entry.damaged) {
        status.push(PELK_DAMAGED, path);
        return Pelk_lock_ptr();
    }
    if (!backend_->acquire(path, id_, owner_name_)) {
        if (!backend_->take_failure(status))
            status.push(PELK_LOCKED, path, backend_->lock_owner_name(path));
        return Pelk_lock_ptr();
    }
    return make_lock_ptr(path);
}

Pelk_lock_ptr Pelk_store::make_lock_ptr(std::string const& path) const {
    return Pelk_lock_ptr(std::make_shared<Pelk_lock>(backend_, path, id_, owner_name_));
}

bool Pelk_store::begin_reading(std::string const& path, Core_status& status) {
    if (reading_.count(path)) {
        status.push(PELK_CYCLE, path);
        return false;
    }
    if (static_cast<long>(reading_.size()) >= MAX_OPEN_DEPTH) {
        status.push(PELK_TOO_DEEP, path, MAX_OPEN_DEPTH);
        return false;
    }
    reading_.insert(path);
    // Only an object reloaded in place can be met again through objects already in memory;
    // opening anew meets every object it reads through reading_ itself.
    auto const alive = objects_.find(path);
    if (alive != objects_.end() && alive->second->ref_count() != 0)
        reloading_.insert(path);
    return true;
}

void Pelk_store::end_reading(std::string const& path) {
    reading_.erase(path);
    if (reloading_.erase(path) != 0 && reloading_.empty())
        clean_.clear();
}

bool Pelk_store::leads_back(Pelk_do const& found, Core_rstr const& path, Core_status& status) {
    // Iterative: a design may be deeper than the stack.
    std::vector<Pelk_do const*> todo{&found};
    std::set<Pelk_do const*> seen;
    while (!todo.empty()) {
        Pelk_do const* object = todo.back();
        todo.pop_back();
        if (clean_.count(object) != 0 || !seen.insert(object).second)
            continue;
        if (reloading_.count(object->do_pathname().to_string()) != 0) {
            status.push(PELK_CYCLE, path);
            return true;
        }
        long const n = object->reference_count();
        for (long i = 1; i <= n; ++i) {
            Pelk_do__Ref const used = object->referenced_object(i);
            if (!used.null())
                todo.push_back(used.get());  // kept alive by object, which nothing changes here
        }
    }
    clean_.insert(seen.begin(), seen.end());
    return false;
}

// A damaged entry also returns false, though entry has been filled by then; callers must go by the
// result.
bool Pelk_store::read_entry(std::string const& path, Pelk_entry& entry, Core_status& status) const {
    if (!backend_->get(path, entry)) {
        if (!backend_->take_failure(status))
            status.push(PELK_NOT_STORED, path);
        return false;
    }
    if (entry.damaged) {
        status.push(PELK_DAMAGED, path);
        return false;
    }
    return true;
}

Core_uuid Pelk_store::new_version(Core_rstr const& path, std::string const* content,
                                  Core_status& status) {
    std::string const key = path.to_string();
    Pelk_entry entry;
    // Reads the whole entry first so that put writes back the fields not changed here, such as
    // type_name. It calls get directly instead of read_entry, which would refuse a damaged entry
    // and so prevent replacing its content.
    if (!backend_->get(key, entry)) {
        if (!backend_->take_failure(status))
            status.push(PELK_NOT_STORED, path);
        return Core_uuid();
    }
    // Null content comes from touch: the version changes, while the content and the damaged mark
    // stay.
    if (content) {
        entry.content = *content;
        entry.damaged = false;  // new content replaces whatever was damaged
    }
    entry.version = Core_uuid(true);
    backend_->put(key, entry);
    // put returns nothing, so take_failure is the only way to learn that the write failed.
    if (backend_->take_failure(status))
        return Core_uuid();
    return entry.version;
}

Core_uuid Pelk_store::store_version(Core_rstr const& path, std::string const& content,
                                    Core_status& status) {
    return new_version(path, &content, status);
}

Core_uuid Pelk_store::touch(Core_rstr const& path, Core_status& status) {
    return new_version(path, nullptr, status);
}

bool Pelk_store::set_damaged(Core_rstr const& path, bool damaged) {
    return backend_->set_damaged(path.to_string(), damaged);
}
