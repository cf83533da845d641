/*
 * Tells whether a session still owns a path by asking the backend on each call instead of
 * remembering, and cuts a file's location off at the last slash; "/a" and "a" set none.
 */
#include "chd/pelk/pelk_lock.h"

#include "chd/pelk/pelk_store.h"

Pelk_lock::Pelk_lock(std::shared_ptr<Pelk_backend> backend, std::string path, long owner,
                     std::string owner_name)
    : backend_(std::move(backend)),
      path_(std::move(path)),
      owner_(owner),
      owner_name_(std::move(owner_name)) {}

bool Pelk_lock::held() const {
    return backend_ && backend_->lock_owner(path_) == owner_;
}

Pelk_file::Pelk_file(std::string path) : path_(std::move(path)) {
    std::string::size_type slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0)
        location_ = path_.substr(0, slash);
}

Pelk_file::~Pelk_file() = default;
