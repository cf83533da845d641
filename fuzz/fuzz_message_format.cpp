// Message arguments from outside (property names, paths, client names) put
// into catalogue texts. Input: a four-byte code chooser, then two arguments
// separated by a NUL byte. Checks: arguments are inserted as data (a text
// naming %1 shows the first argument as it stands, whatever it holds); the
// whole status formats to its messages, newest first, one per line.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chd/core/core.h"
#include "fuzz_check.h"

namespace {

std::vector<uint32_t> const& known_codes() {
    static std::vector<uint32_t> const codes = [] {
        std::vector<uint32_t> out;
        Core_strrgy const& core = Core_strrgy_file::core_catalogue();
        for (long i = 0; i < core.count(); ++i) out.push_back(core.entry(i).code);
        if (Core_strrgy const* cd = Core_strrgy_file::find(Core_rstr("vantor"), Core_rstr("cd"))) {
            for (long i = 0; i < cd->count(); ++i) out.push_back(cd->entry(i).code);
        }
        return out;
    }();
    return codes;
}

char const* text_of(uint32_t code) {
    if (Core_strrgy const* cd = Core_strrgy_file::find(Core_rstr("vantor"), Core_rstr("cd"))) {
        if (char const* t = cd->lookup(code))
            return t;
    }
    return Core_strrgy_file::core_catalogue().lookup(code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 4 || size > 4096)
        return 0;
    static bool pushed = [] {
        Core_status st;
        Core_glb_strrgy_stk_ini::top_p->push(Core_rstr("cd"), st);
        return true;
    }();
    (void)pushed;
    uint32_t raw = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                   static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    std::vector<uint32_t> const& codes = known_codes();
    // Mostly known codes, sometimes any code at all.
    uint32_t code = (raw & 1) ? raw : codes[(raw >> 1) % codes.size()];
    std::string rest(reinterpret_cast<char const*>(data + 4), size - 4);
    std::size_t cut = rest.find('\0');
    std::string a = rest.substr(0, cut);
    std::string b = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    b = b.substr(0, b.find('\0'));

    Core_status status;
    status.push(code, Core_rstr(a), Core_rstr(b));
    status.push(code, static_cast<long>(raw));
    Core_strrgy_stk const* stk = Core_glb_strrgy_stk_ini::top_p;
    std::string const top = stk->format(status, true).std_string();
    std::string const all = stk->format(status, false).std_string();
    FUZZ_CHECK(all.size() >= top.size() && all.compare(0, top.size(), top) == 0);
    Core_status lower;
    lower.push(code, Core_rstr(a), Core_rstr(b));
    std::string const second = stk->format(lower, true).std_string();
    FUZZ_CHECK(all == top + "\n" + second);
    char const* text = text_of(code);
    if (text && std::strstr(text, "%1") && !std::strstr(text, "%[") && !a.empty())
        FUZZ_CHECK(second.find(a) != std::string::npos);
    return 0;
}
