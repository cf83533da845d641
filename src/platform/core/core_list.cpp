/*
 * Lists of item pointers held in singly or doubly linked envelopes, with scanners that mark a
 * place for adding and removing. Additions make an envelope with allocate_envelope and link it
 * through add_between, and removals go through remove_from_between; Core_dlist has its own
 * versions of these steps to keep the back links right. Head, tail and count change together in
 * those linking steps and in clear. Only envelopes are freed here, so the items stay the caller's
 * concern.
 */
#include "chd/core/core_list.h"

#include <new>
#include <vector>

namespace {

// The entries of any list, taken before a list is changed (the list may be
// the one being changed).
std::vector<void*> items_of(Core_list const& list) {
    std::vector<void*> items;
    items.reserve(static_cast<std::size_t>(list.nitems()));
    Core_list_scanner* s = list.new_scanner();
    while (s->next()) {
        items.push_back(s->curr());
    }
    delete s;
    return items;
}

}  // namespace

Core_list& Core_list::operator=(Core_list const& other) {
    if (this == &other) {
        return *this;
    }
    // The entries must be read before clear, in case the other list depends on this one. This list
    // keeps its own heap.
    std::vector<void*> items = items_of(other);
    clear();
    for (void* item : items) {
        add(item);
    }
    return *this;
}

// ---- Core_slist_scanner

void Core_slist_scanner::reset() {
    prev_ = nullptr;
    cur_ = nullptr;
    started_ = false;
    at_end_ = false;
}

// ---- Core_slist

Core_slist::Core_slist(Core_heap* heap) : heap_(heap ? heap : Core_heap::global_heap()) {}

// The copy uses the other list's heap, even when the entries are left out.
Core_slist::Core_slist(Core_slist const& other, bool copy_entries)
    : Core_list(other), heap_(other.heap_) {
    if (!copy_entries) {
        return;
    }
    for (Core_list_envelope* e = other.head_; e; e = e->next) {
        add(e->item);
    }
}

Core_slist& Core_slist::operator=(Core_slist const& other) {
    Core_list::operator=(other);
    return *this;
}

Core_slist::~Core_slist() {
    clear();
}

void Core_slist::clear() {
    Core_list_envelope* e = head_;
    while (e) {
        // Read before the envelope is freed, since the link lives inside it.
        Core_list_envelope* next = e->next;
        release_envelope(e);
        e = next;
    }
    head_ = nullptr;
    tail_ = nullptr;
    count_ = 0;
}

Core_list* Core_slist::clone() const {
    return new (heap_) Core_slist(*this, true);
}

Core_list_scanner* Core_slist::new_scanner() const {
    return new (heap_) Core_slist_scanner(this);
}

// Gives null for a null scanner, one of another kind or one on another list. Callers then act as
// if there were no position: append goes to the end, insert to the front, and remove does nothing.
Core_slist_scanner* Core_slist::own_scanner(Core_list_scanner* scanner) const {
    auto* s = dynamic_cast<Core_slist_scanner*>(scanner);
    return s && s->list_ == this ? s : nullptr;
}

// Walks from the head, so the cost grows with the position. The head itself has no predecessor and
// gives null.
Core_list_envelope* Core_slist::predecessor(Core_list_envelope* env) const {
    Core_list_envelope* prev = nullptr;
    for (Core_list_envelope* e = head_; e && e != env; e = e->next) {
        prev = e;
    }
    return prev;
}

void Core_slist::release_envelope(Core_list_envelope* env) {
    qel_delete(env);
}

Core_list_envelope* Core_slist::allocate_envelope(void* item) {
    auto* env = static_cast<Core_list_envelope*>(qel_new(sizeof(Core_list_envelope), heap_));
    env->next = nullptr;
    env->item = item;
    return env;
}

// prev and next must be neighbours, with null standing for the end of the list on that side. In an
// empty list both are null, so env becomes head and tail at once.
void Core_slist::add_between(Core_list_envelope* prev, Core_list_envelope* next,
                             Core_list_envelope* env) {
    env->next = next;
    if (prev) {
        prev->next = env;
    } else {
        head_ = env;
    }
    if (!next) {
        tail_ = env;
    }
    ++count_;
}

void Core_slist::add_after(Core_list_envelope* pos, Core_list_envelope* env) {
    add_between(pos, pos ? pos->next : head_, env);
}

void Core_slist::add_before(Core_list_envelope* pos, Core_list_envelope* env) {
    if (!pos) {
        add_between(tail_, nullptr, env);
        return;
    }
    add_between(predecessor(pos), pos, env);
}

// prev must be the real predecessor, or null for the head. This only unlinks; the caller still has
// to free env.
void Core_slist::remove_from_between(Core_list_envelope* prev, Core_list_envelope* env) {
    if (prev) {
        prev->next = env->next;
    } else {
        head_ = env->next;
    }
    if (tail_ == env) {
        tail_ = prev;
    }
    --count_;
}

void Core_slist::add(void* item) {
    add_between(tail_, nullptr, allocate_envelope(item));
}

void Core_slist::append(void* item, Core_list_scanner* scanner) {
    Core_slist_scanner* s = own_scanner(scanner);
    Core_list_envelope* env = allocate_envelope(item);
    // The scanner stays where it is, so appending A and then B at X gives X, B, A.
    if (s && s->cur_) {
        add_after(s->cur_, env);
        return;
    }
    add_between(tail_, nullptr, env);
}

void Core_slist::append(Core_list const& other, Core_list_scanner* scanner) {
    std::vector<void*> items = items_of(other);
    Core_slist_scanner* s = own_scanner(scanner);
    Core_list_envelope* pos = s && s->cur_ ? s->cur_ : tail_;
    for (void* item : items) {
        Core_list_envelope* env = allocate_envelope(item);
        if (pos) {
            add_after(pos, env);
        } else {
            // Reached only for the first item put into an empty list; after that pos is set.
            add_between(nullptr, head_, env);
        }
        pos = env;
    }
}

void Core_slist::insert(void* item, Core_list_scanner* scanner) {
    Core_slist_scanner* s = own_scanner(scanner);
    Core_list_envelope* env = allocate_envelope(item);
    if (s && s->cur_) {
        add_before(s->cur_, env);
        s->prev_ = env;  // keeps the scanner's predecessor exact
        return;
    }
    add_between(nullptr, head_, env);
}

void Core_slist::insert(Core_list const& other, Core_list_scanner* scanner) {
    std::vector<void*> items = items_of(other);
    Core_slist_scanner* s = own_scanner(scanner);
    if (s && s->cur_) {
        for (void* item : items) {
            Core_list_envelope* env = allocate_envelope(item);
            add_before(s->cur_, env);
            // Each item goes right before the current entry, so A and B inserted at X end up as A,
            // B, X.
            s->prev_ = env;
        }
        return;
    }
    // A null pos puts the first item at the front, and each later one follows it, which keeps
    // their order.
    Core_list_envelope* pos = nullptr;
    for (void* item : items) {
        Core_list_envelope* env = allocate_envelope(item);
        add_after(pos, env);
        pos = env;
    }
}

void* Core_slist::remove(Core_list_scanner* scanner) {
    Core_slist_scanner* s = own_scanner(scanner);
    if (!s || !s->cur_) {
        return nullptr;
    }
    Core_list_envelope* env = s->cur_;
    Core_list_envelope* prev = s->prev_;
    // The remembered predecessor counts only if it still links to env. If B was added between A
    // and C, unlinking C through A would drop B as well.
    bool prev_exact = prev ? prev->next == env : head_ == env;
    if (!prev_exact) {
        prev = predecessor(env);  // entries were added next to it since the scanner moved
    }
    void* item = env->item;
    remove_from_between(prev, env);
    release_envelope(env);
    // The scanner now stands on no entry, so a second remove returns null until it moves. prev_
    // still marks what came before the gap.
    s->cur_ = nullptr;
    s->prev_ = prev;
    return item;
}

// Compares pointers and removes only the first match, so an item listed twice stays in once.
bool Core_slist::remove_item(void* item) {
    Core_list_envelope* prev = nullptr;
    for (Core_list_envelope* e = head_; e; prev = e, e = e->next) {
        if (e->item == item) {
            remove_from_between(prev, e);
            release_envelope(e);
            return true;
        }
    }
    return false;
}

bool Core_slist::contains(void* item) const {
    for (Core_list_envelope* e = head_; e; e = e->next) {
        if (e->item == item) {
            return true;
        }
    }
    return false;
}

// ---- Core_dlist

Core_dlist::Core_dlist(Core_dlist const& other, bool copy_entries) : Core_slist(other, false) {
    // Copied here, not in the base, so the envelopes are doubly linked ones.
    if (!copy_entries) {
        return;
    }
    for (Core_list_envelope* e = other.head(); e; e = e->next) {
        add(e->item);
    }
}

Core_dlist& Core_dlist::operator=(Core_dlist const& other) {
    Core_list::operator=(other);
    return *this;
}

Core_dlist::~Core_dlist() = default;

Core_list* Core_dlist::clone() const {
    return new (heap()) Core_dlist(*this, true);
}

Core_list_envelope* Core_dlist::allocate_envelope(void* item) {
    auto* env = static_cast<Core_dlist_envelope*>(qel_new(sizeof(Core_dlist_envelope), heap()));
    env->next = nullptr;
    env->item = item;
    env->prev = nullptr;
    return env;
}

void Core_dlist::add_between(Core_list_envelope* prev, Core_list_envelope* next,
                             Core_list_envelope* env) {
    Core_slist::add_between(prev, next, env);
    // A new head gets a null back link here, which add_before relies on to recognise the front.
    static_cast<Core_dlist_envelope*>(env)->prev = static_cast<Core_dlist_envelope*>(prev);
    if (next) {
        static_cast<Core_dlist_envelope*>(next)->prev = static_cast<Core_dlist_envelope*>(env);
    }
}

void Core_dlist::add_after(Core_list_envelope* pos, Core_list_envelope* env) {
    add_between(pos, pos ? pos->next : head(), env);
}

void Core_dlist::add_before(Core_list_envelope* pos, Core_list_envelope* env) {
    if (!pos) {
        add_between(tail(), nullptr, env);
        return;
    }
    // The back link gives the predecessor at once, where the singly linked list has to walk from
    // its head.
    add_between(static_cast<Core_dlist_envelope*>(pos)->prev, pos, env);
}

void Core_dlist::remove_from_between(Core_list_envelope* prev, Core_list_envelope* env) {
    Core_list_envelope* next = env->next;
    Core_slist::remove_from_between(prev, env);
    // The base mends the forward links, so only the follower's back link is left. Removing B from
    // A, B, C sets it from B to A; when the tail goes there is no follower.
    if (next) {
        static_cast<Core_dlist_envelope*>(next)->prev = static_cast<Core_dlist_envelope*>(prev);
    }
}
