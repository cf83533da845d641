// The edit history of a viewpoint: its entries, their stream form and the bounded two-sided
// stack that holds them.
#include "chd/chd_history.h"

#include <utility>

#include "chd/chd_errmgr.h"
#include "chd/chd_passive_id.h"

namespace {

// A fixed cost per edit and per entry beside their texts: what a vector slot, two properties
// and their names cost, near enough for a limit.
constexpr std::size_t EDIT_OVERHEAD = 160;
constexpr std::size_t ENTRY_OVERHEAD = 96;

std::size_t prop_bytes(Orvo_prop const& prop) {
    return prop.get_str_value().length();
}

// The first record of an entry: tells an entry from other records of a stream.
constexpr long ENTRY_MARK = 0x43484831;  // "CHH1"

bool read_bool(Core_btagstream& stream, bool& value) {
    long v = 0;
    stream >> v;
    if (!stream.good() || (v != 0 && v != 1))
        return false;
    value = v != 0;
    return true;
}

}  // namespace

std::size_t Chd_history_edit::bytes() const {
    return EDIT_OVERHEAD + object_id.size() + object_path.size() + prop_bytes(before) +
           prop_bytes(after);
}

bool Chd_history_edit::operator==(Chd_history_edit const& other) const {
    return kind == other.kind && object_id == other.object_id &&
           object_path == other.object_path && ba_mgr_id == other.ba_mgr_id &&
           cleared == other.cleared && before_present == other.before_present &&
           before == other.before && after_present == other.after_present &&
           after == other.after;
}

std::size_t Chd_history_entry::bytes() const {
    std::size_t total = ENTRY_OVERHEAD + who.size();
    for (Chd_history_edit const& edit : edits)
        total += edit.bytes();
    return total;
}

bool Chd_history_entry::operator==(Chd_history_entry const& other) const {
    return serial == other.serial && who == other.who && when_ms == other.when_ms &&
           edits == other.edits;
}

void Chd_history_entry::write(Core_btagstream& stream) const {
    stream << ENTRY_MARK;
    stream << static_cast<long>(serial >> 32) << static_cast<long>(serial & 0xFFFFFFFFu);
    stream << Core_rstr(who);
    stream << static_cast<long>(when_ms);
    stream << static_cast<long>(edits.size());
    for (Chd_history_edit const& edit : edits) {
        stream << static_cast<long>(edit.kind);
        // The id's own record, so that the stream holds it as ids are written everywhere.
        stream << static_cast<long>(edit.object_id.empty() ? 0 : 1);
        if (!edit.object_id.empty()) {
            Core_btagstream id_bytes(edit.object_id);
            Chd_passive_id id;
            id.read(id_bytes);
            id.write(stream);
        }
        stream << Core_rstr(edit.object_path);
        stream << edit.ba_mgr_id;
        stream << static_cast<long>(edit.cleared ? 1 : 0);
        stream << static_cast<long>(edit.before_present ? 1 : 0);
        edit.before.write(stream);
        stream << static_cast<long>(edit.after_present ? 1 : 0);
        edit.after.write(stream);
    }
}

bool Chd_history_entry::read(Core_btagstream& stream, Core_status& status) {
    auto refuse = [&status](char const* what) {
        status.push(CHD_HISTORY_BAD_RECORD, what);
        return false;
    };
    long mark = 0;
    stream >> mark;
    if (!stream.good() || mark != ENTRY_MARK)
        return refuse("history entry");
    Chd_history_entry read_entry;
    long high = 0;
    long low = 0;
    stream >> high >> low;
    Core_sstr who_text;
    stream >> who_text;
    long when = 0;
    stream >> when;
    long count = 0;
    stream >> count;
    if (!stream.good() || count < 0 || high < 0 || low < 0 || high > 0xFFFFFFFFL ||
        low > 0xFFFFFFFFL)
        return refuse("history entry");
    // Every edit takes several records: a count beyond what the bytes could hold is damage.
    if (static_cast<std::size_t>(count) > stream.remaining() / Core_btagstream::HEADER_SIZE)
        return refuse("history entry");
    read_entry.serial = (static_cast<std::uint64_t>(high) << 32) | static_cast<std::uint64_t>(low);
    read_entry.who = who_text.rstr().to_string();
    read_entry.when_ms = when;
    read_entry.edits.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        Chd_history_edit edit;
        long kind = 0;
        stream >> kind;
        if (!stream.good() || kind < Chd_history_edit::OBJECT || kind > Chd_history_edit::PARAMETER)
            return refuse("history edit");
        edit.kind = static_cast<Chd_history_edit::Kind>(kind);
        bool has_id = false;
        if (!read_bool(stream, has_id))
            return refuse("history edit");
        if (has_id) {
            Chd_passive_id id;
            id.read(stream);
            if (!stream.good())
                return refuse("passive id");
            Core_btagstream id_bytes;
            id.write(id_bytes);
            edit.object_id = id_bytes.take_bytes();
        }
        Core_sstr path;
        stream >> path;
        stream >> edit.ba_mgr_id;
        if (!stream.good())
            return refuse("history edit");
        edit.object_path = path.rstr().to_string();
        Core_status prop_status;
        if (!read_bool(stream, edit.cleared) || !read_bool(stream, edit.before_present) ||
            !edit.before.read(stream, prop_status) || !read_bool(stream, edit.after_present) ||
            !edit.after.read(stream, prop_status)) {
            return refuse("history edit");
        }
        read_entry.edits.push_back(std::move(edit));
    }
    *this = std::move(read_entry);
    return true;
}

// ---------------------------------------------------------------------------------------------

void Chd_history::set_limits(long max_entries, std::size_t max_bytes) {
    max_entries_ = max_entries < 0 ? 0 : max_entries;
    max_bytes_ = max_bytes;
    fit();
    fit_steps();
}

Chd_history::Held Chd_history::hold(Chd_history_step step) {
    Held held;
    held.bytes = step.entry.bytes();
    held.step = std::make_shared<Chd_history_step const>(std::move(step));
    return held;
}

// Every change appends: the bytes are counted again only when the redo side held some. False
// when the history is off (then held is left alone).
bool Chd_history::fresh(Chd_history_entry entry, Held& held) {
    if (!redo_.empty()) {
        redo_.clear();
        recount();
    }
    if (!enabled())
        return false;
    Chd_history_step step;
    step.entry = std::move(entry);
    held = hold(std::move(step));
    return true;
}

void Chd_history::append(Chd_history_entry entry) {
    Held held;
    if (fresh(std::move(entry), held))
        append_held(std::move(held));
}

void Chd_history::append_logged(Chd_history_entry entry) {
    Held held;
    if (!fresh(std::move(entry), held))
        return;
    append_held(held);
    log_held(std::move(held));
}

void Chd_history::append_held(Held held) {
    if (held.bytes > max_bytes_) {
        // Older entries could only be undone past this one, which is not kept.
        undo_.clear();
        recount();
        return;
    }
    bytes_ += held.bytes;
    undo_.push_back(std::move(held));
    fit();
}

void Chd_history::restore(std::vector<Chd_history_entry> undo, std::vector<Chd_history_entry> redo) {
    undo_.clear();
    redo_.clear();
    for (Chd_history_entry& entry : undo) {
        Chd_history_step step;
        step.entry = std::move(entry);
        undo_.push_back(hold(std::move(step)));
    }
    for (Chd_history_entry& entry : redo) {
        Chd_history_step step;
        step.entry = std::move(entry);
        redo_.push_back(hold(std::move(step)));
    }
    recount();
    fit();
}

bool Chd_history::move_to_redo() {
    if (undo_.empty())
        return false;
    redo_.push_back(std::move(undo_.back()));
    undo_.pop_back();
    return true;
}

bool Chd_history::move_to_undo() {
    if (redo_.empty())
        return false;
    undo_.push_back(std::move(redo_.back()));
    redo_.pop_back();
    return true;
}

void Chd_history::end_undo_side() {
    undo_.clear();
    recount();
}

void Chd_history::end_redo_side() {
    if (redo_.empty())
        return;  // every change that changes nothing ends here
    redo_.clear();
    recount();
}

void Chd_history::clear() {
    undo_.clear();
    redo_.clear();
    bytes_ = 0;
    steps_.clear();
    step_bytes_ = 0;
}

void Chd_history::log_step(Chd_history_step step) {
    if (enabled())
        log_held(hold(std::move(step)));
}

void Chd_history::log_held(Held held) {
    step_bytes_ += held.bytes;
    steps_.push_back(std::move(held));
    fit_steps();
}

void Chd_history::restore_steps(std::vector<Chd_history_step> steps) {
    steps_.clear();
    step_bytes_ = 0;
    for (Chd_history_step& step : steps) {
        Held held = hold(std::move(step));
        step_bytes_ += held.bytes;
        steps_.push_back(std::move(held));
    }
    fit_steps();
}

// The steps are counted apart from the entries: a journal lists what was done even where the
// entries that could undo it are gone.
void Chd_history::fit_steps() {
    while (!steps_.empty() &&
           (static_cast<long>(steps_.size()) > max_entries_ || step_bytes_ > max_bytes_)) {
        step_bytes_ -= steps_.front().bytes;
        steps_.pop_front();
    }
}

// The oldest undo entries go first; with the undo side empty, the redo entries farthest away
// (the bottom of the redo stack is reached last).
void Chd_history::fit() {
    auto too_much = [this] {
        return static_cast<long>(undo_.size() + redo_.size()) > max_entries_ || bytes_ > max_bytes_;
    };
    while (too_much() && !undo_.empty()) {
        bytes_ -= undo_.front().bytes;
        undo_.pop_front();
    }
    while (too_much() && !redo_.empty()) {
        bytes_ -= redo_.front().bytes;
        redo_.pop_front();
    }
}

void Chd_history::recount() {
    bytes_ = 0;
    for (Held const& held : undo_)
        bytes_ += held.bytes;
    for (Held const& held : redo_)
        bytes_ += held.bytes;
}
