// The chain of live objects of one class (distributors, masters): each links itself in when it
// is built and out when it is destroyed, so a pointer kept elsewhere can be checked before use
// and a destroyed object can be swept from every live peer's lists.
//
// The chain is intrusive (a next pointer in each object), so linking allocates nothing; the
// newest object comes first. Internal to the library: included by the framework sources only.
#ifndef CHD_SRC_FRAMEWORK_CHD_LIVE_CHAIN_H
#define CHD_SRC_FRAMEWORK_CHD_LIVE_CHAIN_H

// Counters read after every callback and only inside the library: hidden, so that they are
// reached directly rather than through the symbol table's indirection.
#if defined(__GNUC__)
#define CHD_INTERNAL_DATA __attribute__((visibility("hidden")))
#else
#define CHD_INTERNAL_DATA
#endif

// How many distributors have been destroyed so far in the process: a walk that found its
// distributor live needs to look again only when this count has moved.
extern unsigned long chd_obj_destroyed CHD_INTERNAL_DATA;
// How many clients have been destroyed so far: a walk whose client left its list while this
// count stood still knows the client is alive (only unregistered) and may still name it.
extern unsigned long chd_client_destroyed CHD_INTERNAL_DATA;
// How many live distributors have their timer enabled: while none has, no timing line is due,
// whichever distributor is current.
extern unsigned long chd_timers_enabled CHD_INTERNAL_DATA;
// Moves on every event that can disturb a client walk under way: a distributor destroyed, a
// running operation cut short, an entry leaving (or a list clearing or going) while a walk is
// on that list. A walk that saw the count unchanged since its last full look knows, from one
// load and compare, that nothing of this kind happened.
extern unsigned long chd_walk_epoch CHD_INTERNAL_DATA;

// Puts self at the head of the chain that head starts, through its member next.
template <class T>
void chd_live_link(T*& head, T* self, T* T::*next) {
    self->*next = head;
    head = self;
}

// Takes self out of the chain (nothing when it is not in it).
template <class T>
void chd_live_unlink(T*& head, T* self, T* T::*next) {
    T** at = &head;
    while (*at != nullptr && *at != self) at = &((*at)->*next);
    if (*at == self)
        *at = self->*next;
    self->*next = nullptr;
}

// True when obj is in the chain (false for null).
template <class T>
bool chd_live_has(T const* head, T const* obj, T* T::*next) {
    if (obj == nullptr)
        return false;
    for (T const* o = head; o != nullptr; o = o->*next) {
        if (o == obj)
            return true;
    }
    return false;
}

#endif
