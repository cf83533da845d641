#include "chd/orvo/orvo_prop_list.h"

#include <algorithm>
#include <utility>

#include "chd/orvo/orvo_globals.h"

// A list going from empty to holding properties, or back, may be an annotation list appearing
// or going: the design edit count says so.
Orvo_prop_list::Orvo_prop_list(Orvo_prop_list&& other) noexcept
    : props_(std::move(other.props_)), fixed_(std::move(other.fixed_)) {
    // A moved-from container may still hold elements, so both are cleared to leave the source
    // truly empty.
    other.props_.clear();
    other.fixed_.clear();
    if (!props_.empty())
        Orvo::note_design_edit();
}

Orvo_prop_list& Orvo_prop_list::operator=(Orvo_prop_list const& other) {
    bool const was_empty = empty();
    props_ = other.props_;
    fixed_ = other.fixed_;
    if (was_empty != empty())
        Orvo::note_design_edit();
    return *this;
}

Orvo_prop_list& Orvo_prop_list::operator=(Orvo_prop_list&& other) noexcept {
    if (this == &other)
        return *this;
    bool const was_empty = empty();
    // Taken before the move empties other. Moving a list of two over a list of three leaves this
    // one filled, yet an edit is counted because other has gone to empty.
    bool const other_was_empty = other.empty();
    props_ = std::move(other.props_);
    fixed_ = std::move(other.fixed_);
    other.props_.clear();
    other.fixed_.clear();
    if (was_empty != empty() || !other_was_empty)
        Orvo::note_design_edit();
    return *this;
}

Orvo_prop const* Orvo_prop_list::at(long i) const {
    // The -1 that index_of gives for a missing name becomes null here, and the const find relies
    // on that.
    if (i < 0 || i >= count())
        return nullptr;
    return &props_[static_cast<std::size_t>(i)];
}

long Orvo_prop_list::index_of(Orvo_prop_name const& name) const {
    if (name.null())
        return -1;
    for (std::size_t i = 0; i < props_.size(); ++i) {
        if (props_[i].get_prop_name() == name)
            return static_cast<long>(i);
    }
    return -1;
}

Orvo_prop const* Orvo_prop_list::find(Orvo_prop_name const& name) const {
    return at(index_of(name));
}

Orvo_prop* Orvo_prop_list::find(Orvo_prop_name const& name) {
    long i = index_of(name);
    return i < 0 ? nullptr : &props_[static_cast<std::size_t>(i)];
}

bool Orvo_prop_list::set_orvo_prop(Orvo_prop const& prop) {
    if (prop.get_prop_name().null())
        return false;
    Orvo_prop* existing = find(prop.get_prop_name());
    if (existing) {
        *existing = prop;
    } else {
        props_.push_back(prop);
        // A size of one right after the append means the list was empty before. Replacing a value
        // or growing from one to two is not counted.
        if (props_.size() == 1)
            Orvo::note_design_edit();
    }
    return true;
}

bool Orvo_prop_list::delete_prop(Orvo_prop_name const& name, Orvo_prop_list* removed) {
    long i = index_of(name);
    if (i < 0)
        return false;
    // Copied because the erase destroys the entry. When removed is this list, the property comes
    // back at the end: deleting B from A, B, C gives A, C, B.
    Orvo_prop gone = props_[static_cast<std::size_t>(i)];
    props_.erase(props_.begin() + i);
    if (props_.empty())
        Orvo::note_design_edit();
    // After the erase: removed may be this very list.
    if (removed)
        removed->set_orvo_prop(gone);
    return true;
}

bool Orvo_prop_list::change_prop(Orvo_prop const& prop, Orvo_prop_list* old_values) {
    Orvo_prop* existing = find(prop.get_prop_name());
    if (!existing)
        return false;
    Orvo_prop before = *existing;
    *existing = prop;
    // Storing the old value in this same list would undo the change just made.
    if (old_values && old_values != this)
        old_values->set_orvo_prop(before);
    return true;
}

// The name in prop is the question and its value the answer. An entry here wins over one in
// fallback, and prop stays untouched when neither has the name.
bool Orvo_prop_list::get_orvo_prop(Orvo_prop& prop, Orvo_prop_list const* fallback) const {
    Orvo_prop const* found = find(prop.get_prop_name());
    if (!found && fallback && fallback != this)
        found = fallback->find(prop.get_prop_name());
    if (!found)
        return false;
    Orvo_prop_name const name = prop.get_prop_name();
    prop = *found;
    prop.set_prop_name(name);
    return true;
}

bool Orvo_prop_list::fixed(Orvo_prop_name const& name) const {
    if (name.null())
        return false;
    return std::find(fixed_.begin(), fixed_.end(), name) != fixed_.end();
}

// Marks do not depend on props_: a name can be fixed with no property present, and delete_prop
// leaves its mark in place. Each name is held at most once.
void Orvo_prop_list::set_fixed(Orvo_prop_name const& name, bool is_fixed) {
    if (name.null())
        return;
    auto it = std::find(fixed_.begin(), fixed_.end(), name);
    if (is_fixed && it == fixed_.end())
        fixed_.push_back(name);
    if (!is_fixed && it != fixed_.end())
        fixed_.erase(it);
}

void Orvo_prop_list::clear() {
    if (!props_.empty())
        Orvo::note_design_edit();
    props_.clear();
    fixed_.clear();
}

// Properties must match in order, while fixed names may be in any order. Equal sizes and a one-way
// search are enough because set_fixed admits no duplicates.
bool Orvo_prop_list::operator==(Orvo_prop_list const& other) const {
    if (props_ != other.props_ || fixed_.size() != other.fixed_.size())
        return false;
    for (Orvo_prop_name const& n : fixed_) {
        if (!other.fixed(n))
            return false;
    }
    return true;
}

void Orvo_prop_list::write(Core_btagstream& out) const {
    out << static_cast<long>(props_.size());
    for (Orvo_prop const& p : props_) p.write(out);
    out << static_cast<long>(fixed_.size());
    for (Orvo_prop_name const& n : fixed_) out << n.text();
}

bool Orvo_prop_list::read(Core_btagstream& in, Core_status& status) {
    Orvo_prop_list fresh;
    // Errors from single properties go here and are dropped, so the caller's status gets one entry
    // for the whole list.
    Core_status local;
    long n = -1;
    in >> n;
    // Each record takes at least a header and a check: a count beyond what
    // the bytes left could hold is damage, not a reason to allocate.
    long const most = static_cast<long>(
        in.remaining() / (Core_btagstream::HEADER_SIZE + Core_btagstream::CHECK_SIZE));
    if (in.good() && (n < 0 || n > most))
        in.fail();
    for (long i = 0; in.good() && i < n; ++i) {
        Orvo_prop p;
        if (!p.read(in, local))
            break;
        // A repeated name is not damage: the later value replaces the earlier one in its place, so
        // the list can end up shorter than n.
        if (!fresh.set_orvo_prop(p) && in.good())
            in.fail();  // a nameless entry is damage
    }
    long f = -1;
    if (in.good())
        in >> f;
    // The limit was taken before the properties were read, so for this count it is a looser bound.
    if (in.good() && (f < 0 || f > most))
        in.fail();
    for (long i = 0; in.good() && i < f; ++i) {
        Core_sstr name;
        in >> name;
        if (in.good())
            fresh.set_fixed(Orvo_prop_name(name.rstr()), true);
    }
    if (in.failed()) {
        status.push(ORVO_PROP_BAD_STREAM, "property list");
        return false;
    }
    *this = std::move(fresh);
    return true;
}

// next_ is the index of the entry to hand out next, so curr looks one behind it. Deleting the
// current entry during a scan skips one: with A, B, C and A just returned, next_ is 1, and once A
// is gone that index holds C. Reaching the end sets done_, after which entries added later are not
// seen.
Orvo_prop const* Orvo_property_scnr::next() {
    if (done_ || !list_ || next_ >= list_->count()) {
        done_ = true;
        return nullptr;
    }
    return list_->at(next_++);
}

Orvo_prop const* Orvo_property_scnr::curr() const {
    if (done_ || !list_ || next_ < 1)
        return nullptr;
    return list_->at(next_ - 1);
}
