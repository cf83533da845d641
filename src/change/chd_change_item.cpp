// Change records and the change queue.
#include <cstring>

#include "../framework/chd_kept_position.h"
#include "chd/chd_change.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

bool chd_rstr_equal(Core_rstr const& a, Core_rstr const& b) {
    // Core_rstr reads a null text as "", so comparing the texts makes null and "" equal.
    return std::strcmp(a.str(), b.str()) == 0;
}

bool chd_rstr_not_equal(Core_rstr const& a, Core_rstr const& b) {
    return !chd_rstr_equal(a, b);
}

namespace {

// Queues, their items and their envelopes come and go with every operation. Each kind has a
// pool of its own for the process, so that an operation in the steady state takes nothing from
// the C allocator. A pooled block is freed as any other (delete, qel_delete), and qel_heap_of
// names the heap the block would have had: the pools of items and queues are used only while
// chd__misc_heap is the heap their chunks came from.
// The pool object is never destroyed (a queue may still be freed by another static's
// destructor at exit); its empty chunks go back at exit.
template <class T>
Core_pool& pool_of() {
    static Core_pool* pool = new Core_pool(sizeof(T), alignof(T));
    static struct Trim_at_exit {
        ~Trim_at_exit() { pool->trim(); }
    } trim_at_exit;
    return *pool;
}

template <class T>
void* misc_heap_block() {
    static Core_heap* const heap = chd__misc_heap;  // the heap of the pool's chunks
    if (heap == nullptr || heap != chd__misc_heap)
        return qel_new(sizeof(T), chd__misc_heap);
    return pool_of<T>().allocate(heap);
}

// Extended string kinds set back with their kind; other string codes become plain strings.
bool keeps_extended_kind(int code) {
    switch (code) {
        case 0x100:
        case 0x200:
        case 0x400:
        case 0x1000:
        case 0x2000:
        case 0x4000:
            return true;
        default:
            return false;
    }
}

bool is_string_code(int code) {
    return code == ORVO_PROP_STRING || (code >> 8) != 0;
}

}  // namespace

char* Chd_change_item::copy_text(char const* text) {
    if (text == nullptr)
        return nullptr;
    std::size_t length = std::strlen(text);
    char* buffer = static_cast<char*>(qel_new(length + 1, chd__misc_heap));
    std::memcpy(buffer, text, length + 1);
    return buffer;
}

char* Chd_change_item::copy_prop(Orvo_prop const& src, Orvo_prop& dst) {
    dst.set_prop_name(src.get_prop_name());  // a name is its own interned name
    int code = src.prop_type();
    if (is_string_code(code)) {
        char* buffer = copy_text(src.get_str_value().str());
        if (keeps_extended_kind(code)) {
            dst.set_extended_value(Core_rstr(buffer), code, false);
        } else {
            dst.set_str_value(Core_rstr(buffer), false);
        }
        return buffer;
    }
    if (code == ORVO_PROP_INT || code == ORVO_PROP_INT7) {
        // The kind is passed along so that a code 7 integer stays code 7 in the copy.
        dst.set_int_value(src.get_int_value(), code);
    } else if (code == ORVO_PROP_REAL) {
        dst.set_real_value(src.get_real_value());
    } else {
        dst = src;
    }
    return nullptr;
}

Chd_change_item::Chd_change_item(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                 Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE type,
                                 bool conn_change, bool prim_exception, long ba_mgr_id)
    : design_cursor_(dc),
      point_(point),
      prim_exception_(prim_exception),
      change_type_(type),
      conn_change_(conn_change),
      to_be_invalid_(false),
      ba_mgr_id_(ba_mgr_id),
      new_str_value_(nullptr),
      old_str_value_(nullptr) {
    old_str_value_ = copy_prop(old_prop, old_prop_);
    new_str_value_ = copy_prop(new_prop, new_prop_);
}

Chd_change_item::Chd_change_item(Chd_change_item const& other)
    : new_str_value_(nullptr), old_str_value_(nullptr) {
    copy_fields(other);
}

Chd_change_item& Chd_change_item::operator=(Chd_change_item const& other) {
    if (this == &other)
        return *this;
    qel_delete(new_str_value_);
    qel_delete(old_str_value_);
    copy_fields(other);
    return *this;
}

void Chd_change_item::copy_fields(Chd_change_item const& other) {
    design_cursor_ = other.design_cursor_;
    old_prop_ = other.old_prop_;
    new_prop_ = other.new_prop_;
    point_ = other.point_;
    prim_exception_ = other.prim_exception_;
    change_type_ = other.change_type_;
    conn_change_ = other.conn_change_;
    to_be_invalid_ = other.to_be_invalid_;
    ba_mgr_id_ = other.ba_mgr_id_;
    kept_root_ = other.kept_root_;
    kept_path_ = other.kept_path_;
    kept_kind_ = other.kept_kind_;
    // Each item frees its own buffers, so a copy takes buffers of its own.
    new_str_value_ = copy_text(other.new_str_value_);
    old_str_value_ = copy_text(other.old_str_value_);
}

Chd_change_item::~Chd_change_item() {
    qel_delete(old_str_value_);
    qel_delete(new_str_value_);
    old_str_value_ = nullptr;
    new_str_value_ = nullptr;
}

void Chd_change_item::set_old_prop(Orvo_prop const& value) {
    char* kept = copy_prop(value, old_prop_);
    qel_delete(old_str_value_);
    old_str_value_ = kept;
}

void Chd_change_item::keep_across_rebuild() {
    Chd_kept_position kept;
    if (!chd_keep_position(design_cursor_, kept))
        return;
    kept_path_ = kept.path;
    kept_kind_ = kept.kind;
    kept_root_ = design_cursor_.link()->viewpoint()->root_design_cursor();
}

bool Chd_change_item::relocate() {
    if (design_cursor_.is_valid())
        return true;
    if (!kept_root_.is_valid() || kept_root_.link()->viewpoint() == nullptr)
        return false;
    Chd_kept_position kept;
    kept.path = kept_path_;
    kept.kind = kept_kind_;
    Orvo_design_cursor const found = chd_find_position(kept_root_.link()->viewpoint(), kept);
    if (!found.is_valid())
        return false;
    design_cursor_ = found;
    return true;
}

void Chd_change_item::dump() const {
    Core_sbuf text(chd__misc_heap);
    core_out() << "DWID: " << design_cursor_.current_object_dwid() << "\n";
    core_out() << "    prop_name: " << old_prop_.get_prop_name().str() << "\n";
    core_out() << "    old_val: " << old_prop_.value_text(text) << "\n";
    core_out() << "    new_val: " << new_prop_.value_text(text) << "\n";
    core_out() << "    point: " << point_ << "\n";
    core_out() << "    point: " << conn_change_ << "\n";
    core_out() << "    ba_mgr_id: " << ba_mgr_id_ << "\n";
    core_out().flush();
}

Chd_change_list::Chd_change_list() : Core_slist() {}

Chd_change_list::Chd_change_list(Chd_change_list const& other)
    : Core_slist(other, false),
      ba_mgr_id_(other.ba_mgr_id_),
      prim_or_param_(other.prim_or_param_),
      clear_ba_(other.clear_ba_),
      copied_(other.copied_),
      conflict_(other.conflict_),
      received_into_(other.received_into_),
      history_mark_(other.history_mark_) {
    copy_items(other);
}

Chd_change_list& Chd_change_list::operator=(Chd_change_list const& other) {
    if (this == &other)
        return *this;
    delete_items();
    copy_items(other);
    ba_mgr_id_ = other.ba_mgr_id_;
    prim_or_param_ = other.prim_or_param_;
    clear_ba_ = other.clear_ba_;
    copied_ = other.copied_;
    conflict_ = other.conflict_;
    conflicting_ = nullptr;  // an item of other's
    received_into_ = other.received_into_;
    history_mark_ = other.history_mark_;
    return *this;
}

Chd_change_list::~Chd_change_list() {
    delete_items();
}

void Chd_change_list::delete_items() {
    Core_slist_scanner scanner(this);
    while (scanner.next()) delete static_cast<Chd_change_item*>(scanner.curr());
    clear();
}

void Chd_change_list::copy_items(Chd_change_list const& other) {
    Core_slist_scanner scanner(other);
    while (scanner.next()) {
        auto const* item = static_cast<Chd_change_item const*>(scanner.curr());
        add(::new (misc_heap_block<Chd_change_item>()) Chd_change_item(*item));
    }
}

void Chd_change_list::append_change(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                    Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE type,
                                    bool conn_change, bool prim_exception, long ba_mgr_id) {
    add(::new (misc_heap_block<Chd_change_item>()) Chd_change_item(
        dc, old_prop, new_prop, point, type, conn_change, prim_exception, ba_mgr_id));
}

Chd_change_list* Chd_change_list::make() {
    return ::new (misc_heap_block<Chd_change_list>()) Chd_change_list;
}

Core_list_envelope* Chd_change_list::allocate_envelope(void* item) {
    Core_heap* const global = Core_heap::global_heap();
    if (heap() != global)
        return Core_slist::allocate_envelope(item);
    auto* env = static_cast<Core_list_envelope*>(pool_of<Core_list_envelope>().allocate(global));
    env->next = nullptr;
    env->item = item;
    return env;
}

Chd_change_item* Chd_change_list::item(long i) const {
    if (i < 0 || i >= nitems())
        return nullptr;
    Core_slist_scanner scanner(this);
    for (long k = 0; k <= i; ++k) scanner.next();
    return static_cast<Chd_change_item*>(scanner.curr());
}

void Chd_change_list::dump() const {
    Core_slist_scanner scanner(this);
    while (scanner.next()) static_cast<Chd_change_item const*>(scanner.curr())->dump();
}
