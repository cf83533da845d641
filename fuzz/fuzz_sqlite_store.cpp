// A store file from elsewhere (another program's database, a damaged or
// truncated store) opened by the SQLite backend. Checks: a refused file is
// left as it was, byte for byte; an opened store lists its entries, each reads
// as an entry or as damaged, and an entry stored again reads back equal unless
// the store's own check finds the file damaged.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "chd/core/core.h"
#include "fuzz_check.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_sqlite_backend.h"

namespace fs = std::filesystem;

namespace {

std::string const& file() {
    static std::string const f =
        (fs::temp_directory_path() / ("chd_fuzz_sqlite." + std::to_string(getpid()) + ".db")).string();
    return f;
}

std::string read_all(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void remove_files() {
    std::error_code ec;
    for (char const* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file() + suffix, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size > 65536)
        return 0;
    remove_files();
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Pelk_sqlite_options options;
    options.create = false;
    options.busy_timeout_ms = 100;
    Core_status status;
    {
        std::shared_ptr<Pelk_sqlite_backend> store = Pelk_sqlite_backend::open(file(), status, options);
        if (!store) {
            FUZZ_CHECK(status.holds_error());
            FUZZ_CHECK(read_all(file()) == bytes);
            remove_files();
            return 0;
        }
        long n = 0;
        for (std::string const& path : store->paths()) {
            if (++n > 16)
                break;
            Pelk_entry entry;
            if (!store->get(path, entry) || entry.damaged)
                continue;
            store->put("/fuzz/copy", entry);
            Pelk_entry back;
            Core_status failure;
            if (store->take_failure(failure))
                continue;  // the file itself failed (damage SQLite found): reported, not a fault
            bool const same = store->get("/fuzz/copy", back) && back.type_name == entry.type_name &&
                              back.content == entry.content && back.uid == entry.uid &&
                              back.version == entry.version;
            if (!same) {
                // SQLite does not notice every damage while it writes (an index that no longer
                // matches its table); the store's check must find it then.
                std::vector<std::string> problems;
                Core_status checked;
                store->integrity_check(problems, checked);
                FUZZ_CHECK(!problems.empty() || checked.holds_error());
                break;
            }
        }
        std::vector<Pelk_sqlite_entry_info> infos;
        Core_status listed;
        store->list_entries(infos, listed);
        std::vector<std::string> problems;
        Core_status checked;
        store->integrity_check(problems, checked);
    }
    remove_files();
    return 0;
}
