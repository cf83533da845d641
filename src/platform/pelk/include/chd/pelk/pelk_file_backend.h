// A storage backend that keeps every stored entry in a file of a directory.
//
// The entry stored at path P lives in "<directory>/<P escaped>.pelk": every
// character of P other than a letter, a digit, '-' and '_' is written as '%'
// and two lower-case hex digits, so any path gives one plain file name and
// a file name stands for at most one path (other spellings are not entries). The file is one
// tagged-stream record sequence: the text "pelk entry", the format number 1,
// the type name, uid, version uuid, the content bytes (in hex) and the
// damaged flag. A content longer than PELK_CHUNK_BYTES is written in format 2:
// the same records up to the version, the damaged flag, the number of chunks,
// then one record per chunk of PELK_CHUNK_BYTES (in hex), each with its own
// check; it is written and read a chunk at a time, and a file of that format
// has no size limit. A chunk missing, extra or failing its check makes the
// file unreadable, so the entry reads as damaged as below.
// Each write keeps the file it replaces as "<file>.bak". A file that cannot
// be read back (truncated, altered or foreign) reads as a damaged entry: the
// last good version from the backup when there is one, else an entry with no
// type and no content. Salvage clears the flag, which rewrites the file from
// what was read, so the backup's version comes back (and differs from what a
// session holding the lost version has in memory). A path whose escaped name
// is too long for the file system cannot be stored. A file that does not start
// with the entry header, or of format 1 and larger than MAX_FILE_BYTES, reads
// as damaged without being read whole.
//
// Every write, removal and salvage also replaces the file ".pelk-changes" of the directory
// (written beside it, then renamed over it) with a new random token, after the entry file is
// in place: the watch's mark (pelk_change_poll.h). A watcher reads the token, and only when it
// moved reads the version of every entry again from the first records of its file. No descriptor: a tool calls take_changes every PELK_WATCH_POLL_MS or so. Writes
// through this object are never reported; those of other processes and of other backend
// objects of this process on the same directory are, once per path.
//
// Locks are kept in this backend object, so they are shared by the sessions
// of one process that share the backend, and not seen by other processes.
// Nothing here throws: a file that cannot be written leaves the previous
// stored entry in place (put answers nothing, so a caller that must know
// reads the entry back).
#ifndef PELK_PELK_FILE_BACKEND_H
#define PELK_PELK_FILE_BACKEND_H

#include "chd/pelk/pelk_export.h"

#include <map>
#include <string>
#include <vector>

#include "chd/pelk/pelk_change_poll.h"
#include "chd/pelk/pelk_store.h"

class CHD_PELK_EXPORT Pelk_file_backend : public Pelk_backend {
  public:
    // An entry file of format 1 larger than this reads as damaged without
    // being read (content is kept in hex, so an entry holds up to half of it;
    // larger contents are written in chunks, which have no such limit).
    static constexpr std::size_t MAX_FILE_BYTES = std::size_t(64) << 20;

    // directory is created when it does not exist yet (ok() tells whether it
    // exists afterwards).
    explicit Pelk_file_backend(std::string directory);

    bool ok() const;
    std::string const& directory() const { return directory_; }
    // The file that holds the entry at path.
    std::string file_of(std::string const& path) const;

    bool get(std::string const& path, Pelk_entry& out) const override;
    bool contains(std::string const& path) const override;
    void put(std::string const& path, Pelk_entry const& entry) override;
    bool put_unless_locked(std::string const& path, Pelk_entry const& entry, long writer,
                           std::string& holder) override;
    bool remove(std::string const& path) override;
    bool set_damaged(std::string const& path, bool damaged) override;
    std::vector<std::string> paths() const override;

    long lock_owner(std::string const& path) const override;
    std::string lock_owner_name(std::string const& path) const override;
    bool acquire(std::string const& path, long owner, std::string const& owner_name) override;
    void release(std::string const& path, long owner) override;
    void release_all(long owner) override;

    bool watch(Core_status& status) override;
    bool take_changes(std::vector<Pelk_change>& out, Core_status& status) override;

    static std::string escape(std::string const& path);
    // The path of an escaped name; false for a name escape never gives (so a
    // name that unescapes is the one escape(path) writes: "%2Fx" and "%61" are
    // not names of entries, and paths() lists every path once).
    static bool unescape(std::string const& name, std::string& path);

  private:
    // A new token in the directory's change file, after a change of path was stored; the
    // change noted for the watch (version nil: removed).
    void changed(std::string const& path, Core_uuid const& version);
    std::string change_mark() const;
    Pelk_change_poll::Versions current_versions() const;

    Pelk_memory_backend locks_;  // only its lock table is used
    std::string directory_;
    Pelk_change_poll poll_;

};

#endif
