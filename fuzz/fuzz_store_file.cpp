// Entry files of the file backend as outside bytes (another process, a
// damaged disk), and file names in its directory. Checks: a file reads as an
// entry or as a damaged one, never more; an undamaged entry stored again reads
// back equal; salvage (clearing the damaged flag) gives an undamaged entry; a
// file name that unescapes to a path is the one name that path escapes to.
// Input: a byte whose low bits give the length of a file name and whose top
// bit says the file's bytes are tokens (store_input.h: written with the
// tagged stream, so that mutations get past its checks) rather than raw bytes;
// the name; the file's bytes.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "chd/core/core.h"
#include "fuzz_check.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_file_backend.h"
#include "store_input.h"

namespace fs = std::filesystem;

namespace {

std::string const& directory() {
    static std::string const dir = [] {
        std::string d = (fs::temp_directory_path() / ("chd_fuzz_store_file." + std::to_string(getpid()))).string();
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

bool same(Pelk_entry const& a, Pelk_entry const& b) {
    return a.type_name == b.type_name && a.uid == b.uid && a.version == b.version &&
           a.content == b.content && a.damaged == b.damaged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1)
        return 0;
    std::size_t name_len = data[0] % 32;
    if (name_len > size - 1)
        name_len = size - 1;
    std::string const name(reinterpret_cast<char const*>(data + 1), name_len);
    std::string path;
    if (Pelk_file_backend::unescape(name, path))
        FUZZ_CHECK(Pelk_file_backend::escape(path) == name);

    std::string const rest(reinterpret_cast<char const*>(data + 1 + name_len), size - 1 - name_len);
    std::string const bytes = (data[0] & 0x80) ? content_of_tokens(rest) : rest;
    Pelk_file_backend backend(directory());
    backend.remove("/f");
    backend.remove("/g");
    {
        std::ofstream out(backend.file_of("/f"), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Pelk_entry entry;
    FUZZ_CHECK(backend.get("/f", entry));
    FUZZ_CHECK(backend.paths().size() == 1);
    if (!entry.damaged) {
        backend.put("/g", entry);
        Pelk_entry back;
        FUZZ_CHECK(backend.get("/g", back));
        FUZZ_CHECK(same(entry, back));
    } else {
        FUZZ_CHECK(backend.set_damaged("/f", false));
        Pelk_entry repaired;
        FUZZ_CHECK(backend.get("/f", repaired) && !repaired.damaged);
    }
    backend.remove("/f");
    backend.remove("/g");
    return 0;
}
