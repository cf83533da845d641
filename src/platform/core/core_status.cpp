/*
 * Keeps a stack of messages as a singly linked list, newest on top, where each node holds a code
 * and up to two arguments copied from the caller. Pushing links a node above the current top,
 * popping deletes the top, and readers walk down through earlier_. The status owns its nodes:
 * copying clones the chain, while moving, or pushing another status, hands nodes over by
 * relinking. count_ follows each link and unlink, so the two have to change together.
 */
#include "chd/core/core_status.h"

#include <utility>

// value_ is read only for LONG and is 0 otherwise. Text goes into a string of the argument's own,
// and null_ keeps the null state, which that string cannot express.
Core_status_arg::Core_status_arg(Core_ref_status_arg const& a)
    : kind_(a.kind()), value_(a.kind() == Core_ref_status_arg::LONG ? a.value() : 0) {
    if (kind_ == Core_ref_status_arg::TEXT) {
        text_ = a.text().to_string();
        null_ = a.text().is_null();
    }
}

std::string Core_status_arg::text() const {
    if (kind_ == Core_ref_status_arg::LONG) {
        return std::to_string(value_);
    }
    return text_;
}

// An index outside 0 to nargs_ - 1 gives one shared default argument, so callers get a valid
// reference without checking nargs() first.
Core_status_arg const& Core_status_msg::arg(int i) const {
    static Core_status_arg const none;
    if (i < 0 || i >= nargs_) {
        return none;
    }
    return args_[i];
}

Core_status::Core_status(Core_status const& other) {
    copy_from(other);
}

Core_status::Core_status(Core_status&& other) noexcept : top_(other.top_), count_(other.count_) {
    // The source must let go of the chain, or both destructors would delete the same nodes.
    other.top_ = nullptr;
    other.count_ = 0;
}

Core_status& Core_status::operator=(Core_status const& other) {
    if (this != &other) {
        // The copy is complete before the old messages are released, so an allocation that throws
        // leaves this status as it was.
        Core_status copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Core_status& Core_status::operator=(Core_status&& other) noexcept {
    if (this != &other) {
        reset();
        top_ = other.top_;
        count_ = other.count_;
        other.top_ = nullptr;
        other.count_ = 0;
    }
    return *this;
}

Core_status::~Core_status() {
    reset();
}

// Clones from the newest message down, hanging each clone below the one before. Expects an empty
// status, since top_ is overwritten and count_ only added to.
void Core_status::copy_from(Core_status const& other) {
    // Rebuild oldest first so the links come out in the same order.
    Core_status_msg* tail = nullptr;
    for (Core_status_msg const* m = other.top_; m; m = m->earlier_) {
        auto* c = new Core_status_msg(*m);
        c->earlier_ = nullptr;
        if (tail) {
            tail->earlier_ = c;
        } else {
            top_ = c;
        }
        tail = c;
        ++count_;
    }
}

void Core_status::push_msg(uint32_t code, int nargs, Core_ref_status_arg const* a,
                           Core_ref_status_arg const* b) {
    auto* m = new Core_status_msg;
    m->code_ = code;
    m->nargs_ = nargs;
    if (a) {
        m->args_[0] = Core_status_arg(*a);
    }
    if (b) {
        m->args_[1] = Core_status_arg(*b);
    }
    m->earlier_ = top_;
    top_ = m;
    ++count_;
}

void Core_status::push(uint32_t code) {
    push_msg(code, 0, nullptr, nullptr);
}

void Core_status::push(uint32_t code, Core_ref_status_arg const& a) {
    push_msg(code, 1, &a, nullptr);
}

void Core_status::push(uint32_t code, Core_ref_status_arg const& a, Core_ref_status_arg const& b) {
    push_msg(code, 2, &a, &b);
}

void Core_status::push(Core_status const& other) {
    if (!other.top_) {
        return;
    }
    Core_status copy(other);  // also covers pushing a status onto itself
    // Find the oldest message of the copy and hang our chain below it.
    Core_status_msg* oldest = copy.top_;
    while (oldest->earlier_) {
        oldest = oldest->earlier_;
    }
    // With A over B here and C over D in other, the chain now reads C, D, A, B.
    oldest->earlier_ = top_;
    top_ = copy.top_;
    count_ += copy.count_;
    // The nodes belong to this status now; emptying the copy stops its destructor from deleting
    // them.
    copy.top_ = nullptr;
    copy.count_ = 0;
}

// Replaces only the newest message. On an empty status this is a plain push.
void Core_status::set(uint32_t code) {
    pop();
    push(code);
}

void Core_status::set(uint32_t code, Core_ref_status_arg const& a) {
    pop();
    push(code, a);
}

void Core_status::set(uint32_t code, Core_ref_status_arg const& a, Core_ref_status_arg const& b) {
    pop();
    push(code, a, b);
}

void Core_status::pop() {
    if (!top_) {
        return;
    }
    Core_status_msg* m = top_;
    top_ = m->earlier_;
    --count_;
    delete m;
}

void Core_status::reset() {
    while (top_) {
        pop();
    }
}

// A top message marked no_chain_ hides the rest here, while message() and contains() still reach
// the whole chain.
Core_status_msg const* Core_status::below_top() const {
    if (!top_ || top_->no_chain_) {
        return nullptr;
    }
    return top_->earlier_;
}

void Core_status::set_no_chain(bool mark) {
    if (top_) {
        top_->no_chain_ = mark;
    }
}

// Index 0 is the newest message. A negative or too large index gives null, which the accessors
// below turn into 0 or an empty string.
Core_status_msg const* Core_status::message(long i) const {
    if (i < 0) {
        return nullptr;
    }
    Core_status_msg const* m = top_;
    for (; m && i > 0; --i) {
        m = m->earlier_;
    }
    return m;
}

uint32_t Core_status::code(long i) const {
    Core_status_msg const* m = message(i);
    return m ? m->code() : 0;
}

std::string Core_status::arg_text(long i, int j) const {
    Core_status_msg const* m = message(i);
    return m ? m->arg(j).text() : std::string();
}

long Core_status::arg_long(long i, int j) const {
    Core_status_msg const* m = message(i);
    return m ? m->arg(j).value() : 0;
}

int Core_status::nargs(long i) const {
    Core_status_msg const* m = message(i);
    return m ? m->nargs() : 0;
}

bool Core_status::contains(uint32_t code) const {
    for (Core_status_msg const* m = top_; m; m = m->earlier_) {
        if (m->code_ == code) {
            return true;
        }
    }
    return false;
}
