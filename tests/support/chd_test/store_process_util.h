// Helpers for the tests of the SQLite store: a temporary directory, child processes that
// report through a pipe, and a session over a store file.
#ifndef CHD_TEST_STORE_PROCESS_UTIL_H
#define CHD_TEST_STORE_PROCESS_UTIL_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "chd_test/end_child.h"
#include "chd/pelk/pelk.h"


namespace sqlite_test {

namespace fs = std::filesystem;


class Temp_dir {
  public:
    Temp_dir() {
        std::string pattern = (fs::temp_directory_path() / "pelk_sqlite_XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~Temp_dir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    std::string const& path() const { return path_; }
    std::string file(std::string const& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A child process running body; its exit code is body's answer. The child talks to the
// parent through a pipe: send() in the child, receive() in the parent.
class Child {
  public:
    explicit Child(std::function<int(Child&)> body) {
        int to_parent[2], to_child[2];
        if (pipe(to_parent) != 0 || pipe(to_child) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to_parent[0]);
            close(to_child[1]);
            write_fd_ = to_parent[1];
            read_fd_ = to_child[0];
            int code = 99;
            code = body(*this);
            std::fflush(stdout);
            chd_test::end_child(code);
        }
        close(to_parent[1]);
        close(to_child[0]);
        read_fd_ = to_parent[0];
        write_fd_ = to_child[1];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (read_fd_ >= 0)
            close(read_fd_);
        if (write_fd_ >= 0)
            close(write_fd_);
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // One byte each way; false when the other side is gone.
    bool send(char c = '.') { return ::write(write_fd_, &c, 1) == 1; }
    bool receive(char& c) {
        for (;;) {
            ssize_t n = ::read(read_fd_, &c, 1);
            if (n == 1)
                return true;
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
    }
    bool receive() {
        char c;
        return receive(c);
    }
    int read_fd() const { return read_fd_; }

    // Waits for the child; its exit code, or 128 + signal.
    int wait() {
        if (reaped_)
            return status_;
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    int kill_and_wait() {
        kill(pid_, SIGKILL);
        return wait();
    }

  private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    int write_fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

inline std::shared_ptr<Pelk_sqlite_backend> open_store(std::string const& file) {
    Core_status status;
    auto backend = Pelk_sqlite_backend::open(file, status);
    EXPECT_TRUE(backend) << "code " << std::hex << status.code() << " " << status.arg_text(0, 1);
    return backend;
}

}  // namespace sqlite_test

#endif
