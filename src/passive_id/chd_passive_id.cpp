// The passive id record: its items, its list, and its tagged-stream form.
#include "chd/chd_passive_id.h"

#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "chd/chd_obj.h"

Chd_uid_item::Chd_uid_item(Core_uuid uid, Core_rstr const& leafname, Core_heap* heap)
    : text_(Core_sutil::copy(heap, leafname)),
      length_(text_ != nullptr ? leafname.length() : 0),
      owns_text_(true),
      old_uid_(uid) {}

Chd_uid_item::~Chd_uid_item() {
    if (owns_text_)
        qel_delete(const_cast<char*>(text_));
}

Chd_passive_id::Chd_passive_id()
    : pathname_(chd__misc_heap),
      heap_(chd__misc_heap),
      own_uid_list_(Core_blist::DEFAULT_CAPACITY, chd__misc_heap) {}

Chd_passive_id::~Chd_passive_id() {
    release_uids();
}

void Chd_passive_id::release_uids() {
    if (uid_list_ != nullptr && slab_ != nullptr && slab_used_ == uid_list_->count()) {
        // Entries are only appended, each an item of the block or a block of its own: when the
        // block holds as many items as the list, they are the list, in order.
        for (long k = 0; k < slab_used_; ++k) slab_[k].~Chd_uid_item();
        uid_list_->clear();
        uid_list_ = nullptr;
    } else if (uid_list_ != nullptr) {
        for (long i = 0; i < uid_list_->count(); ++i) {
            Chd_uid_item* item = uid_list_->item(i);
            std::less<Chd_uid_item const*> const before;
            if (slab_ != nullptr && !before(item, slab_) && before(item, slab_ + slab_used_))
                item->~Chd_uid_item();
            else
                delete item;
        }
        uid_list_->clear();
        uid_list_ = nullptr;
    }
    if (slab_ != nullptr)
        qel_delete(slab_);
    slab_ = nullptr;
    slab_size_ = 0;
    slab_used_ = 0;
    names_size_ = 0;
    names_used_ = 0;
}

void Chd_passive_id::reserve_uids(long n, std::size_t name_bytes) {
    if (n < 1 || slab_ != nullptr)
        return;
    std::size_t const items = static_cast<std::size_t>(n) * sizeof(Chd_uid_item);
    slab_ = static_cast<Chd_uid_item*>(qel_new(items + name_bytes, heap_));
    slab_size_ = n;
    slab_used_ = 0;
    names_size_ = name_bytes;
    names_used_ = 0;
}

Chd_uid_list* Chd_passive_id::fresh_uid_list() {
    release_uids();
    own_uid_list_.clear();
    uid_list_ = &own_uid_list_;
    return uid_list_;
}

void Chd_passive_id::append_uid(Core_uuid uid, Core_rstr const& leafname) {
    if (uid_list_ == nullptr)
        fresh_uid_list();
    Chd_uid_item* item = nullptr;
    std::size_t const bytes = leafname.is_null() ? 0 : leafname.length() + 1;
    if (slab_ != nullptr && slab_used_ < slab_size_ && bytes <= names_size_ - names_used_) {
        // The names follow the items in the block, each with its '\0'.
        char* text = nullptr;
        if (bytes != 0) {
            text = reinterpret_cast<char*>(slab_ + slab_size_) + names_used_;
            std::memcpy(text, leafname.str(), bytes - 1);
            text[bytes - 1] = '\0';
            names_used_ += bytes;
        }
        item = ::new (static_cast<void*>(slab_ + slab_used_++))
            Chd_uid_item(uid, text, bytes == 0 ? 0 : bytes - 1, Chd_uid_item::In_block{});
    } else {
        item = new (heap_) Chd_uid_item(uid, leafname, heap_);
    }
    (*uid_list_)[uid_list_->count()] = item;
}

void Chd_passive_id::write(Core_btagstream& stream) const {
    long n = uid_list_ == nullptr ? 0 : uid_list_->count();
    stream << static_cast<long>(object_type_);
    stream << pathname_.rstr();
    stream << n;
    for (long i = 0; i < n; ++i) {
        Chd_uid_item const* item = uid_list_->item(i);
        // The list never holds null entries; a hole would still keep the record readable.
        stream << (item ? item->leafname() : Core_rstr(""));
        stream << (item ? item->old_uid() : Core_uuid(false));
    }
}

namespace {

struct Read_entry {
    Core_sstr name;
    Core_uuid uid;
};

}  // namespace

void Chd_passive_id::read(Core_btagstream& stream) {
    // The whole record is read before the id changes, so a failed stream leaves the id whole.
    // Each entry consumes bytes of the stream, so a count larger than the record stops at the
    // first failed read rather than looping or reserving room for it.
    int type = NO_TYPE;
    Core_sstr path(heap_);
    long n = 0;
    stream >> type;
    stream >> path;
    stream >> n;
    std::vector<Read_entry> entries;
    for (long i = 0; i < n && stream.good(); ++i) {
        Read_entry entry{Core_sstr(heap_), Core_uuid(false)};
        stream >> entry.name;
        stream >> entry.uid;
        if (stream.good())
            entries.push_back(std::move(entry));
    }
    if (!stream.good())
        return;
    object_type_ = type;
    pathname_ = std::move(path);
    climb_plan_size_ = -1;
    path_has_dollar_ = -1;
    fresh_uid_list();
    std::size_t name_bytes = 0;
    for (Read_entry const& entry : entries)
        name_bytes += entry.name.rstr().is_null() ? 0 : entry.name.rstr().length() + 1;
    reserve_uids(static_cast<long>(entries.size()), name_bytes);
    for (Read_entry const& entry : entries) append_uid(entry.uid, entry.name.rstr());
}
