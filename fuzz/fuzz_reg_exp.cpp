// Patterns and texts from outside (patterns are built from paths and names).
// Input: pattern, a NUL byte, text. Checks: a match lies inside the text at
// or after the start asked for; searching again from where a match begins
// finds the same match; a pattern of plain characters finds what
// std::string::find finds.
#include <cstdint>
#include <cstring>
#include <string>

#include "chd/core/core.h"
#include "fuzz_check.h"

namespace {

bool plain(std::string const& p) {
    for (char c : p) {
        if (std::strchr(".[]\\*+?^$", c) || c == '\0')
            return false;
    }
    return !p.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size > 4096)
        return 0;
    std::string const all(reinterpret_cast<char const*>(data), size);
    std::size_t cut = all.find('\0');
    if (cut == std::string::npos)
        return 0;
    std::string const pattern = all.substr(0, cut);
    std::string text = all.substr(cut + 1);
    text = text.substr(0, text.find('\0'));  // texts are C strings
    Core_status status;
    Core_reg_exp re(Core_rstr(pattern), nullptr, status);
    long const len = static_cast<long>(text.size());
    for (long from : {0L, len / 2, len}) {
        long start = from;
        long end = re.search_from(Core_rstr(text), start);
        if (status.holds_error()) {
            FUZZ_CHECK(end == 0 && !re.matched());
            continue;
        }
        if (!re.matched()) {
            FUZZ_CHECK(end == 0);
            if (plain(pattern))
                FUZZ_CHECK(text.find(pattern, static_cast<std::size_t>(from)) == std::string::npos);
            continue;
        }
        FUZZ_CHECK(start >= from && start <= end && end <= len);
        long again = start;
        FUZZ_CHECK(re.search_from(Core_rstr(text), again) == end && again == start);
        if (plain(pattern)) {
            FUZZ_CHECK(static_cast<std::size_t>(start) == text.find(pattern, static_cast<std::size_t>(from)));
            FUZZ_CHECK(end - start == static_cast<long>(pattern.size()));
        }
    }
    return 0;
}
