// Locks and files of stored objects.
//
// A lock is held on a path of a storage backend by one store session (its
// owner). The session keeps it until it unlocks the path or the session goes
// away; a Pelk_lock_ptr is only a handle that tells what was granted, and
// dropping or releasing the handle does not give the lock up. A handle stays
// safe to read after its session is gone (held() then answers false).
//
// A Pelk_file describes where a stored object lives: its location is the
// directory part of the object's path in the store ("/lib/ba" -> "/lib"), so
// that location, "/" and the object's name give the path back. Handles to
// locks and files are shared; the object behind them lives as long as its
// last handle.
#ifndef PELK_PELK_LOCK_H
#define PELK_PELK_LOCK_H

#include "chd/pelk/pelk_export.h"

#include <memory>
#include <string>

#include "chd/core/core_string.h"

class Pelk_backend;

class CHD_PELK_EXPORT Pelk_lock {
  public:
    Pelk_lock(std::shared_ptr<Pelk_backend> backend, std::string path, long owner,
              std::string owner_name);

    Core_rstr path() const { return Core_rstr(path_); }
    long owner() const { return owner_; }  // session id of the owner
    Core_rstr owner_name() const { return Core_rstr(owner_name_); }
    // True while the owner still holds the lock on the path.
    bool held() const;

  private:
    std::shared_ptr<Pelk_backend> backend_;
    std::string path_;
    long owner_;
    std::string owner_name_;
};

class CHD_PELK_EXPORT Pelk_lock_ptr {
  public:
    Pelk_lock_ptr() = default;
    explicit Pelk_lock_ptr(std::shared_ptr<Pelk_lock> lock) : lock_(std::move(lock)) {}

    bool null() const { return !lock_; }
    explicit operator bool() const { return static_cast<bool>(lock_); }
    Pelk_lock const* get() const { return lock_.get(); }
    Pelk_lock const* operator->() const { return lock_.get(); }  // requires !null()
    // Drops the handle (the lock itself stays with its owner).
    void release() { lock_.reset(); }

  private:
    std::shared_ptr<Pelk_lock> lock_;
};

class CHD_PELK_EXPORT Pelk_file {
  public:
    explicit Pelk_file(std::string path);
    virtual ~Pelk_file();

    // The directory part of the path ("" when the path has no "/" or only a
    // leading one).
    virtual Core_rstr location() const { return Core_rstr(location_); }
    Core_rstr path() const { return Core_rstr(path_); }

  private:
    std::string path_;
    std::string location_;
};

class CHD_PELK_EXPORT Pelk_file_ptr {
  public:
    Pelk_file_ptr() = default;
    explicit Pelk_file_ptr(std::shared_ptr<Pelk_file> file) : file_(std::move(file)) {}

    bool null() const { return !file_; }
    explicit operator bool() const { return static_cast<bool>(file_); }
    Pelk_file* get() const { return file_.get(); }
    Pelk_file* operator->() const { return file_.get(); }  // requires !null()
    void release() { file_.reset(); }

  private:
    std::shared_ptr<Pelk_file> file_;
};

#endif
