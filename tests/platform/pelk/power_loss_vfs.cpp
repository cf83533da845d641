#include "power_loss_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace power_loss {
namespace {

// What one file held at its last sync, as the undo of every change since.
struct Undo {
    sqlite3_int64 offset;
    std::string bytes;  // the bytes there before the change (only those inside the file)
};
struct Tracked {
    bool made_unsynced = false;     // made by this process and never synced: it goes
    bool changed = false;           // changed since the last sync
    sqlite3_int64 synced_size = 0;  // its size at the last sync (valid while changed)
    std::vector<Undo> undo;
};

std::map<std::string, Tracked>& files() {
    static auto* tracked = new std::map<std::string, Tracked>;  // never freed: the cut _exits
    return *tracked;
}
long g_events = 0;
long g_cut_at = 0;
sqlite3_vfs* g_base = nullptr;

struct Shim_file {
    sqlite3_file base;    // pMethods: the shim's methods
    std::string* path;    // null for files SQLite names none (temporary ones)
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

void cut() {
    for (auto const& kv : files()) {
        std::string const& path = kv.first;
        Tracked const& t = kv.second;
        ::unlink((path + "-shm").c_str());
        if (t.made_unsynced) {
            ::unlink(path.c_str());
            continue;
        }
        if (!t.changed)
            continue;
        int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0)
            continue;
        for (auto it = t.undo.rbegin(); it != t.undo.rend(); ++it) {
            if (!it->bytes.empty() &&
                ::pwrite(fd, it->bytes.data(), it->bytes.size(), it->offset) < 0)
                _exit(CUT_EXIT + 1);
        }
        if (::ftruncate(fd, t.synced_size) != 0)
            _exit(CUT_EXIT + 1);
        ::close(fd);
    }
    _exit(CUT_EXIT);
}

void event() {
    ++g_events;
    if (g_cut_at != 0 && g_events >= g_cut_at)
        cut();
}

// Records what [offset, offset + n) held before a change, and the size the file had at its
// last sync when this is the first change since.
void remember(Shim_file* f, sqlite3_int64 offset, sqlite3_int64 n) {
    if (!f->path)
        return;
    Tracked& t = files()[*f->path];
    sqlite3_int64 size = 0;
    f->real()->pMethods->xFileSize(f->real(), &size);
    if (!t.changed) {
        t.changed = true;
        t.synced_size = size;
    }
    Undo u;
    u.offset = offset;
    if (offset < size) {
        sqlite3_int64 const have = std::min(n, size - offset);
        u.bytes.resize(static_cast<std::size_t>(have));
        f->real()->pMethods->xRead(f->real(), &u.bytes[0], static_cast<int>(have), offset);
    }
    t.undo.push_back(std::move(u));
}

Shim_file* shim(sqlite3_file* f) {
    return reinterpret_cast<Shim_file*>(f);
}

int x_close(sqlite3_file* f) {
    int rc = shim(f)->real()->pMethods->xClose(shim(f)->real());
    delete shim(f)->path;
    shim(f)->path = nullptr;
    return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return shim(f)->real()->pMethods->xRead(shim(f)->real(), buf, n, off);
}
int x_write(sqlite3_file* f, void const* buf, int n, sqlite3_int64 off) {
    event();
    remember(shim(f), off, n);
    return shim(f)->real()->pMethods->xWrite(shim(f)->real(), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    event();
    sqlite3_int64 now = 0;
    shim(f)->real()->pMethods->xFileSize(shim(f)->real(), &now);
    if (now > size)
        remember(shim(f), size, now - size);
    return shim(f)->real()->pMethods->xTruncate(shim(f)->real(), size);
}
int x_sync(sqlite3_file* f, int flags) {
    event();
    int rc = shim(f)->real()->pMethods->xSync(shim(f)->real(), flags);
    if (rc == SQLITE_OK && shim(f)->path) {
        Tracked& t = files()[*shim(f)->path];
        t = Tracked();
    }
    return rc;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return shim(f)->real()->pMethods->xFileSize(shim(f)->real(), size);
}
int x_lock(sqlite3_file* f, int level) {
    return shim(f)->real()->pMethods->xLock(shim(f)->real(), level);
}
int x_unlock(sqlite3_file* f, int level) {
    return shim(f)->real()->pMethods->xUnlock(shim(f)->real(), level);
}
int x_check_reserved(sqlite3_file* f, int* out) {
    return shim(f)->real()->pMethods->xCheckReservedLock(shim(f)->real(), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
    return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, arg);
}
int x_sector_size(sqlite3_file* f) {
    return shim(f)->real()->pMethods->xSectorSize(shim(f)->real());
}
int x_device_characteristics(sqlite3_file* f) {
    // Nothing the disk does is taken for safe: no atomic or ordered writes.
    return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real()) &
           ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL |
             SQLITE_IOCAP_POWERSAFE_OVERWRITE | SQLITE_IOCAP_BATCH_ATOMIC);
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return shim(f)->real()->pMethods->xShmMap(shim(f)->real(), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return shim(f)->real()->pMethods->xShmLock(shim(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    shim(f)->real()->pMethods->xShmBarrier(shim(f)->real());
}
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
    return shim(f)->real()->pMethods->xShmUnmap(shim(f)->real(), delete_flag);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    return shim(f)->real()->pMethods->xFetch(shim(f)->real(), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return shim(f)->real()->pMethods->xUnfetch(shim(f)->real(), off, p);
}

sqlite3_io_methods const g_methods = {
    3,           x_close,       x_read,        x_write,        x_truncate,
    x_sync,      x_file_size,   x_lock,        x_unlock,       x_check_reserved,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap, x_fetch,       x_unfetch,
};

int x_open(sqlite3_vfs*, char const* name, sqlite3_file* file, int flags, int* out_flags) {
    Shim_file* f = shim(file);
    f->base.pMethods = nullptr;
    f->path = nullptr;
    bool const existed = name && ::access(name, F_OK) == 0;
    int rc = g_base->xOpen(g_base, name, f->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
        return rc;
    }
    if (name) {
        f->path = new std::string(name);
        if (!existed) {
            Tracked& t = files()[name];
            t = Tracked();
            t.made_unsynced = true;
        }
    }
    f->base.pMethods = &g_methods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, char const* name, int sync_dir) {
    files().erase(name);
    return g_base->xDelete(g_base, name, sync_dir);
}

}  // namespace

void install() {
    static sqlite3_vfs vfs;
    if (g_base)
        return;
    g_base = sqlite3_vfs_find(nullptr);
    vfs = *g_base;
    vfs.zName = "power_loss";
    vfs.szOsFile = static_cast<int>(sizeof(Shim_file)) + g_base->szOsFile;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.pNext = nullptr;
    sqlite3_vfs_register(&vfs, 1);
}

void arm(long n) {
    g_cut_at = n == 0 ? 0 : g_events + n;
}

long events() {
    return g_events;
}

}  // namespace power_loss
