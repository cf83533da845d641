// Process-wide services of the design data layer.
#include "chd/orvo/orvo_globals.h"

#include <set>
#include <string>
#include <string_view>

namespace {

std::set<std::string, std::less<>>& sld_names() {
    static auto* names = new std::set<std::string, std::less<>>();  // lives until exit
    return *names;
}

}  // namespace

Core_heap* Orvo::generic_heap_p = nullptr;
std::uint64_t Orvo::design_edits_ = 0;

Core_heap* Orvo::make_generic_heap() {
    // Plain allocation (not the heap operators) so the process-wide heap stays reachable to the
    // end; it lives until exit.
    if (!generic_heap_p)
        generic_heap_p = ::new Core_heap("Orvo generic heap");
    return generic_heap_p;
}

bool Orvo::is_sld_prop(Core_rstr const& name) {
    return sld_names().count(std::string_view(name.str(), name.length())) != 0;
}

void Orvo::add_sld_prop(Core_rstr const& name) {
    if (!name.empty())
        sld_names().insert(name.to_string());
}

void Orvo::clear_sld_props() {
    sld_names().clear();
}
