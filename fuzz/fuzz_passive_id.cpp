// A passive-id record read from outside bytes. Checks: a failed read leaves
// the id as it was; an id read from a stream writes a record that reads back into an id writing the same bytes;
// when the count read was not negative the record written is the record read,
// byte for byte.
#include <cstdint>
#include <cstring>
#include <string>

#include "chd/chd_passive_id.h"
#include "chd/core/core.h"
#include "fuzz_check.h"

namespace {

std::string written(Chd_passive_id const& id) {
    Core_btagstream out;
    id.write(out);
    return out.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    // The id first holds a record of its own, which a failed read must leave whole.
    Chd_passive_id id;
    {
        Core_btagstream own;
        own << 2L << Core_rstr("/H1/I$5") << 1L << Core_rstr("I$5") << Core_uuid(false);
        id.read(own);
        FUZZ_CHECK(own.good());
    }
    std::string const before = written(id);
    Core_btagstream in(data, size);
    id.read(in);
    if (in.failed()) {
        FUZZ_CHECK(written(id) == before);
        return 0;
    }
    std::string const first = written(id);
    Core_btagstream back(first);
    Chd_passive_id again;
    again.read(back);
    FUZZ_CHECK(back.good() && back.at_end());
    FUZZ_CHECK(written(again) == first);
    FUZZ_CHECK(again.object_type() == id.object_type());
    FUZZ_CHECK(again.pathname().to_string() == id.pathname().to_string());
    // The count is the third value: a long record of 8 bytes after two records.
    Core_btagstream probe(data, size);
    int type = 0;
    Core_sstr path;
    long n = 0;
    probe >> type >> path >> n;
    if (probe.good() && n >= 0) {
        FUZZ_CHECK(first.size() == in.read_position());
        FUZZ_CHECK(std::memcmp(first.data(), data, first.size()) == 0);
    }
    return 0;
}
