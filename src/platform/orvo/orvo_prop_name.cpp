#include "chd/orvo/orvo_prop_name.h"

#include <string>
#include <unordered_set>

struct Orvo_prop_name_table::Impl {
    // Node-based: an element's characters never move once interned.
    std::unordered_set<std::string> texts;
};

Orvo_prop_name_table::Orvo_prop_name_table() : impl_(new Impl) {}

Orvo_prop_name_table& Orvo_prop_name_table::global() {
    // Process-wide and never destroyed: names held by objects with static
    // storage stay readable during exit.
    static Orvo_prop_name_table* const table = new Orvo_prop_name_table;
    return *table;
}

Orvo_prop_name Orvo_prop_name_table::get_name(Core_rstr const& text, bool add) {
    Orvo_prop_name name;
    if (text.empty())
        return name;
    std::string key = text.to_string();
    // A name is read as a C string everywhere; one holding a NUL would read as
    // another, shorter name: it is no name at all.
    if (key.find('\0') != std::string::npos)
        return name;
    auto it = impl_->texts.find(key);
    if (it == impl_->texts.end()) {
        if (!add)
            return name;
        it = impl_->texts.insert(std::move(key)).first;
    }
    name.text_ = it->c_str();
    return name;
}

bool Orvo_prop_name_table::contains(Core_rstr const& text) const {
    return !text.empty() && impl_->texts.count(text.to_string()) != 0;
}

long Orvo_prop_name_table::count() const {
    return static_cast<long>(impl_->texts.size());
}

Orvo_prop_name::Orvo_prop_name(char const* text)
    : Orvo_prop_name(Orvo_prop_name_table::global().get_name(Core_rstr(text), true)) {}

Orvo_prop_name::Orvo_prop_name(Core_rstr const& text)
    : Orvo_prop_name(Orvo_prop_name_table::global().get_name(text, true)) {}

Orvo_prop_name::Orvo_prop_name(std::string const& text)
    : Orvo_prop_name(Orvo_prop_name_table::global().get_name(Core_rstr(text), true)) {}

Orvo_prop_name Orvo_prop_name::get_name(Core_rstr const& text, bool add) {
    return Orvo_prop_name_table::global().get_name(text, add);
}
