// The journal a save writes beside its viewpoint, and its restoring when a session opens the
// design again. The document is JSON: readable fields for people and tools, and each entry's
// stream record (hex) from which the history is restored exactly.
#include "chd/chd_journal.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "chd/chd_errmgr.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/core/core_fault.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk_store.h"

using json = nlohmann::json;

namespace {

char const FORMAT_NAME[] = "chd-journal";

// Each byte becomes two lowercase digits, high half first, so the byte 79 comes out as "4f". Hex
// keeps raw stream bytes plain ASCII, so the replacement of invalid UTF-8 in to_text cannot alter
// a record.
std::string to_hex(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The loop variable must be unsigned: where char is signed, a byte of 128 or more would be
    // negative and c >> 4 would index before the table.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Accepts just the form to_hex writes: an odd length, an uppercase digit or any other character is
// refused. Empty text gives empty bytes and succeeds. After a refusal out may hold the bytes
// decoded so far, so callers must not use it.
bool from_hex(std::string const& text, std::string& out) {
    if (text.size() % 2 != 0)
        return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    out.clear();
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const hi = digit(text[i]);
        int const lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // For "4f", hi is 4 and lo is 15, giving 4 * 16 + 15 = 79.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

std::string record_of(Chd_history_entry const& entry) {
    Core_btagstream stream;
    entry.write(stream);
    return to_hex(stream.take_bytes());
}

// The reverse of record_of. The stream's own error is dropped because from_text reports a failed
// record with its own message. On failure the entry may be partly filled and has to be thrown
// away.
bool entry_of(json const& record, Chd_history_entry& entry) {
    if (!record.is_string())
        return false;
    std::string bytes;
    if (!from_hex(record.get<std::string>(), bytes))
        return false;
    Core_btagstream stream(std::move(bytes));
    Core_status ignored;
    // Bytes left over after the entry also refuse the record, so a longer or differently laid out
    // record is not taken for a shorter valid one.
    return entry.read(stream, ignored) && stream.remaining() == 0;
}

char const* kind_text(Chd_history_mark::Step kind) {
    switch (kind) {
    case Chd_history_mark::UNDO:
        return "undo";
    case Chd_history_mark::REDO:
        return "redo";
    // FRESH takes this branch, and so would any step kind added later without a case of its own.
    // Such a kind would be written as "change" and read back as FRESH.
    default:
        return "change";
    }
}

// Compares against kind_text instead of keeping a second table, so the two directions agree. A new
// step kind has to be added to this list as well, or journals holding it are refused.
bool kind_of(std::string const& text, Chd_history_mark::Step& kind) {
    for (auto k : {Chd_history_mark::FRESH, Chd_history_mark::UNDO, Chd_history_mark::REDO}) {
        if (text == kind_text(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

// These words serve readers and describe; from_text does not look at the edits, so changing a word
// here does not stop older journals from loading.
char const* edit_kind_text(Chd_history_edit::Kind kind) {
    switch (kind) {
    case Chd_history_edit::PRIMITIVE:
        return "primitive";
    case Chd_history_edit::PRIMITIVE_EXCEPTION:
        return "primitive exception";
    case Chd_history_edit::PARAMETER:
        return "parameter";
    default:
        return "object";
    }
}

// An absent property becomes JSON null, which keeps it apart from a property whose value is empty
// text. shown_value turns the null into "(none)".
json value_of(bool present, Orvo_prop const& prop) {
    if (!present)
        return nullptr;
    Core_sbuf buf(chd__misc_heap);
    return prop.value_text(buf).to_string();
}

// Used by both to_text and describe, so a key renamed here must be renamed in describe too. The
// result is an array even without edits.
json edits_of(Chd_history_entry const& entry) {
    json edits = json::array();
    for (Chd_history_edit const& e : entry.edits) {
        json edit = {{"kind", edit_kind_text(e.kind)},
                     {"property", e.name().text().to_string()},
                     {"before", value_of(e.before_present, e.before)},
                     {"after", value_of(e.after_present, e.after)}};
        // Only object edits carry "object" and "manager", and "cleared" is written only when true.
        // describe therefore tests whether the key is there, not what it holds.
        if (e.kind == Chd_history_edit::OBJECT) {
            edit["object"] = e.object_path;
            edit["manager"] = e.ba_mgr_id;
            if (e.cleared)
                edit["cleared"] = true;
        }
        edits.push_back(std::move(edit));
    }
    return edits;
}

std::string utc_text(std::int64_t ms) {
    std::time_t const seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    // A negative time, or one gmtime_r cannot convert, is shown as a plain count such as "-5 ms".
    // The negative case must be kept out of the format below, since ms % 1000 would be negative
    // too. A normal 1500 gives "1970-01-01T00:00:01.500Z".
    if (ms < 0 || gmtime_r(&seconds, &parts) == nullptr)
        return std::to_string(ms) + " ms";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// Written as text of 16 hex digits, 255 being "00000000000000ff", because many JSON readers hold
// numbers as doubles and would round a large 64-bit value. The 16 digits and the terminator fit
// the 24 bytes.
std::string serial_text(std::uint64_t serial) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(serial));
    return text;
}

std::string shown_value(json const& v) {
    return v.is_string() ? "\"" + v.get<std::string>() + "\"" : std::string("(none)");
}

}  // namespace

// store puts this name on the entry and load compares it, so changing it makes journals already
// stored be refused.
char const* const Chd_journal::TYPE_NAME = "chd_journal";

// store builds the key from the journal's own viewpoint field and load from the path it is given,
// so a journal is found again only under the same path text.
std::string Chd_journal::journal_key(std::string const& vpt_path) {
    // '#' keeps the key apart from the paths of design objects, which are names joined by '/'.
    return vpt_path + "#journal";
}

// Takes the position the design is at now, then copies the history. With a null history the
// journal still records the position, but has no steps or entries.
Chd_journal Chd_journal::of(Orvo_design_viewpoint const& vpt, Chd_history const* history) {
    using namespace std::chrono;
    Chd_journal j;
    j.saved_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    j.viewpoint = vpt.do_pathname().to_string();
    j.viewpoint_uid = vpt.uid().to_string();
    j.viewpoint_version = vpt.version().to_string();
    for (long i = 0; i < vpt.ba_mgr_count(); ++i) {
        Orvo_ba_mgr__Ref const mgr = vpt.ba_mgr(i);
        // A null manager is left out, which makes the list shorter than ba_mgr_count(). ends_at
        // compares the two sizes, so it refuses such a journal while the viewpoint keeps that
        // count.
        if (!mgr.null())
            j.managers.push_back({mgr->do_pathname().to_string(), mgr->version().to_string()});
    }
    if (history == nullptr)
        return j;
    for (std::size_t i = 0; i < history->step_count(); ++i) j.steps.push_back(history->step(i));
    for (std::size_t i = 0; i < history->undo_count(); ++i)
        j.undo.push_back(history->undo_entry(i));
    for (std::size_t i = 0; i < history->redo_count(); ++i)
        j.redo.push_back(history->redo_entry(i));
    return j;
}

std::string Chd_journal::to_text() const {
    json doc;
    doc["format"] = FORMAT_NAME;
    doc["version"] = FORMAT_VERSION;
    doc["viewpoint"] = viewpoint;
    // The explicit array matters for a viewpoint without managers: a default json value would be
    // written as null, and from_text insists on an array. The same holds for the other lists
    // below.
    json mgrs = json::array();
    for (Manager const& m : managers) mgrs.push_back({{"path", m.path}, {"version", m.version}});
    doc["ends_at"] = {{"uid", viewpoint_uid}, {"version", viewpoint_version}, {"managers", mgrs}};
    doc["saved_ms"] = saved_ms;
    json ops = json::array();
    for (Chd_history_step const& s : steps) {
        // On reading, only "kind" and "record" count. The serial, user, times and edits repeat
        // what the record holds, so changing them by hand does not change the restored history.
        ops.push_back({{"kind", kind_text(s.kind)},
                       {"serial", serial_text(s.entry.serial)},
                       {"who", s.entry.who},
                       {"when_ms", s.entry.when_ms},
                       {"when", utc_text(s.entry.when_ms)},
                       {"edits", edits_of(s.entry)},
                       {"record", record_of(s.entry)}});
    }
    doc["operations"] = std::move(ops);
    // The undo and redo sides are bare record strings without readable fields, in the order the
    // history gave them; from_text keeps that order.
    json undo_side = json::array();
    for (Chd_history_entry const& e : undo) undo_side.push_back(record_of(e));
    json redo_side = json::array();
    for (Chd_history_entry const& e : redo) redo_side.push_back(record_of(e));
    doc["undo"] = std::move(undo_side);
    doc["redo"] = std::move(redo_side);
    // Invalid UTF-8 in a name or value is replaced, never a failure of the save.
    return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Everything is read into a local journal that replaces this one only at the end, so a refused
// text leaves the object as it was. Each refusal pushes CHD_JOURNAL_DAMAGED with the path and the
// part that failed.
bool Chd_journal::from_text(std::string const& text, std::string const& vpt_path,
                            Core_status& status) {
    auto refuse = [&](std::string const& what) {
        status.push(CHD_JOURNAL_DAMAGED, vpt_path, what);
        return false;
    };
    // The last argument turns parse exceptions off; a syntax error comes back as a discarded value
    // instead.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return refuse("not a JSON document");
    // The type is checked before get, which would throw on a value that is not a string.
    auto text_at = [](json const& o, char const* key, std::string& out) {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string())
            return false;
        out = it->get<std::string>();
        return true;
    };
    std::string format;
    if (!text_at(doc, "format", format) || format != FORMAT_NAME)
        return refuse("not a journal");
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_number_integer())
        return refuse("no format version");
    // Only an exact match is read, so an older format is refused just like a newer one. Raising
    // FORMAT_VERSION shuts out the journals already stored unless a reader for them is added here.
    if (version->get<long long>() != FORMAT_VERSION)
        return refuse("format version " + version->dump() + " is not known");
    Chd_journal j;
    auto ends = doc.find("ends_at");
    // The order of the tests matters: ends is dereferenced only after it is known to exist and to
    // be an object.
    if (!text_at(doc, "viewpoint", j.viewpoint) || ends == doc.end() || !ends->is_object() ||
        !text_at(*ends, "uid", j.viewpoint_uid) || !text_at(*ends, "version", j.viewpoint_version))
        return refuse("where it ends is missing");
    auto mgrs = ends->find("managers");
    if (mgrs == ends->end() || !mgrs->is_array())
        return refuse("where it ends is missing");
    for (json const& m : *mgrs) {
        Manager mgr;
        if (!m.is_object() || !text_at(m, "path", mgr.path) || !text_at(m, "version", mgr.version))
            return refuse("a manager it ends at");
        j.managers.push_back(std::move(mgr));
    }
    auto saved = doc.find("saved_ms");
    // The save time is optional and its absence keeps the default, but a value that is there must
    // be an integer.
    if (saved != doc.end()) {
        if (!saved->is_number_integer())
            return refuse("the time of the save");
        j.saved_ms = saved->get<std::int64_t>();
    }
    auto ops = doc.find("operations");
    auto undo_side = doc.find("undo");
    auto redo_side = doc.find("redo");
    // All three lists must be present even when empty, as to_text writes them in every case.
    if (ops == doc.end() || !ops->is_array() || undo_side == doc.end() || !undo_side->is_array() ||
        redo_side == doc.end() || !redo_side->is_array())
        return refuse("its operations or entries are missing");
    for (json const& op : *ops) {
        Chd_history_step step;
        std::string kind;
        // The step's kind comes from the readable field and its entry from the record, so an
        // operation needs both. The end iterator stands in when op is not an object.
        auto record = op.is_object() ? op.find("record") : op.end();
        if (!op.is_object() || !text_at(op, "kind", kind) || !kind_of(kind, step.kind) ||
            record == op.end() || !entry_of(*record, step.entry))
            return refuse("an operation");
        j.steps.push_back(std::move(step));
    }
    for (json const& r : *undo_side) {
        Chd_history_entry entry;
        if (!entry_of(r, entry))
            return refuse("an entry");
        j.undo.push_back(std::move(entry));
    }
    for (json const& r : *redo_side) {
        Chd_history_entry entry;
        if (!entry_of(r, entry))
            return refuse("an entry");
        j.redo.push_back(std::move(entry));
    }
    *this = std::move(j);
    return true;
}

// Path, uid, version and every manager must match exactly. Managers are compared by position, so
// the same ones attached in another order do not match.
bool Chd_journal::ends_at(Orvo_design_viewpoint const& vpt) const {
    if (viewpoint != vpt.do_pathname().to_string() || viewpoint_uid != vpt.uid().to_string() ||
        viewpoint_version != vpt.version().to_string() ||
        managers.size() != static_cast<std::size_t>(vpt.ba_mgr_count()))
        return false;
    for (long i = 0; i < vpt.ba_mgr_count(); ++i) {
        Orvo_ba_mgr__Ref const mgr = vpt.ba_mgr(i);
        Manager const& m = managers[static_cast<std::size_t>(i)];
        // Edits not stored yet mean the design in memory is past what the journal ends at.
        if (mgr.null() || mgr->has_unstored_edits() || m.path != mgr->do_pathname().to_string() ||
            m.version != mgr->version().to_string())
            return false;
    }
    return true;
}

// Lists the steps only, not the undo and redo sides. A parameter "w" going from absent to 2 reads:
// parameter "w": (none) -> "2".
std::string Chd_journal::describe() const {
    std::ostringstream out;
    for (Chd_history_step const& s : steps) {
        out << utc_text(s.entry.when_ms) << "  " << kind_text(s.kind) << "  by \""
            << s.entry.who << "\"  (" << s.entry.edits.size()
            << (s.entry.edits.size() == 1 ? " edit" : " edits") << ")\n";
        for (json const& e : edits_of(s.entry)) {
            out << "  " << e["kind"].get<std::string>() << " ";
            if (e.contains("object"))
                out << e["object"].get<std::string>() << " (manager " << e["manager"].dump()
                    << ") ";
            out << "\"" << e["property"].get<std::string>() << "\": " << shown_value(e["before"])
                << " -> " << shown_value(e["after"])
                << (e.contains("cleared") ? "  (cleared)" : "") << "\n";
        }
        out << "\n";
    }
    return out.str();
}

bool Chd_journal::store(Pelk_backend& backend, Core_status& status) const {
    // Checked before the backend is touched, so a failure here leaves the stored journal as it
    // was.
    if (Core_fault::fail("chd.journal_write", status)) {
        status.push(CHD_JOURNAL_WRITE_FAILED, viewpoint);
        return false;
    }
    std::string const key = journal_key(viewpoint);
    Pelk_entry entry;
    Pelk_entry previous;
    // One uid for the journal of a viewpoint; every write a new version.
    entry.uid = backend.get(key, previous) ? previous.uid : Core_uuid(true);
    backend.take_failure(status);
    entry.type_name = TYPE_NAME;
    entry.version = Core_uuid(true);
    entry.content = to_text();
    backend.put(key, entry);
    // An error that status already held also makes the result false, even if the put went well, so
    // callers should pass a status without errors.
    if (backend.take_failure(status) || status.holds_error()) {
        status.push(CHD_JOURNAL_WRITE_FAILED, viewpoint);
        return false;
    }
    return true;
}

// There are three outcomes: true when loaded; false with nothing pushed when there is no journal;
// false with an error when it cannot be read or is refused. found tells whether an entry was
// there, even a damaged one.
bool Chd_journal::load(Pelk_backend& backend, std::string const& vpt_path, bool& found,
                       Core_status& status) {
    found = false;
    Pelk_entry entry;
    if (!backend.get(journal_key(vpt_path), entry)) {
        if (backend.take_failure(status)) {
            status.push(CHD_JOURNAL_DAMAGED, vpt_path, "the store could not read it");
            return false;
        }
        return false;
    }
    found = true;
    if (entry.damaged) {
        status.push(CHD_JOURNAL_DAMAGED, vpt_path, "the stored entry is damaged");
        return false;
    }
    if (entry.type_name != TYPE_NAME) {
        status.push(CHD_JOURNAL_DAMAGED, vpt_path, "the stored entry is not a journal");
        return false;
    }
    return from_text(entry.content, vpt_path, status);
}

// ---------------------------------------------------------------------------------------------
// The distributor's setting.

void Chd_obj::set_journal(bool on, Core_status& status) {
    // The setting is stored first and stays on even if the restoring below finds nothing or fails.
    // Turning it off leaves the history alone.
    journal_ = on;
    if (!on || Chd_viewpoint_.null())
        return;
    Orvo_design_viewpoint& vpt = *Chd_viewpoint_;
    Pelk_store* store = vpt.store();
    std::string const path = vpt.do_pathname().to_string();
    // A history with entries already describes this session's design; a journal would not.
    Chd_history& h = history();
    if (store == nullptr || path.empty() || h.undo_count() > 0 || h.redo_count() > 0)
        return;
    Chd_journal journal;
    bool found = false;
    // A separate status shows whether load itself failed; an error the caller brought along would
    // otherwise make a missing journal look like a failed one.
    Core_status local;
    if (!journal.load(store->backend(), path, found, local)) {
        if (local.holds_error())
            status.push(local);
        return;
    }
    // A journal for another state of the design would offer undo entries that do not fit it, so it
    // is reported and none of it is restored.
    if (!journal.ends_at(vpt)) {
        status.push(CHD_JOURNAL_NOT_MATCHING, path);
        return;
    }
    // The history receives its content only here, after the whole journal has been read and
    // matched, so a refused journal never leaves it half filled. The lists are moved out, and the
    // local journal is not used again.
    h.restore(std::move(journal.undo), std::move(journal.redo));
    h.restore_steps(std::move(journal.steps));
}
