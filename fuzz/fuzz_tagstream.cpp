// The tagged stream read as outside bytes. The first byte chooses which
// extraction reads each value (a script of types); the rest is the stream.
// Checks: a failed read leaves its target unchanged and stops every later
// read; the values read so far, written again, give back the same bytes as
// the records they came from.
#include <cstdint>
#include <cstring>
#include <string>

#include "chd/core/core_btagstream.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1)
        return 0;
    unsigned script = data[0];
    Core_btagstream in(data + 1, size - 1);
    Core_btagstream again;
    std::size_t consumed = 0;
    for (int step = 0; step < 64; ++step) {
        unsigned kind = (script + static_cast<unsigned>(step) * 7u) % 4u;
        std::size_t before = in.read_position();
        bool ok = false;
        if (kind == 0) {
            long v = 0x5a5a5a5a;
            in >> v;
            ok = in.good();
            if (ok)
                again << v;
            else
                FUZZ_CHECK(v == 0x5a5a5a5a);
        } else if (kind == 1) {
            int v = 0x2a2a;
            in >> v;
            ok = in.good();
            if (ok)
                again << v;
            else
                FUZZ_CHECK(v == 0x2a2a);
        } else if (kind == 2) {
            Core_sstr s(nullptr, Core_rstr("unchanged"));
            in >> s;
            ok = in.good();
            if (ok) {
                FUZZ_CHECK(s.is_null() || std::memchr(s.rstr().c_str(), 0, s.length()) == nullptr);
                again << s.rstr();
            } else {
                FUZZ_CHECK(s.rstr().to_string() == "unchanged");
            }
        } else {
            Core_uuid u(false);
            in >> u;
            ok = in.good();
            if (ok)
                again << u;
            else
                FUZZ_CHECK(u.is_nil());
        }
        if (!ok) {
            // Failed: the position stays and nothing more is read.
            FUZZ_CHECK(in.read_position() == before);
            long v = 7;
            in >> v;
            FUZZ_CHECK(v == 7 && in.failed());
            break;
        }
        FUZZ_CHECK(in.read_position() > before);
        consumed = in.read_position();
        if (in.at_end())
            break;
    }
    FUZZ_CHECK(again.bytes().size() == consumed);
    FUZZ_CHECK(std::memcmp(again.bytes().data(), data + 1, consumed) == 0);
    return 0;
}
