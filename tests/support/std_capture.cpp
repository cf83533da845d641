/*
 * Captures what is written to a standard stream: OUT is left to Core_out_capture, while any other
 * stream has its descriptor pointed at a temporary file until stop() restores it and returns the
 * text.
 */
#include "chd_test/std_capture.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "chd/core/core_out.h"

namespace {

void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

Std_capture::Std_capture(Stream stream) : fd_(stream) {
    if (stream == OUT) {
        out_ = std::make_unique<Core_out_capture>();
        return;
    }
    flush_all();
    std::FILE* file = std::tmpfile();
    if (file == nullptr)
        return;
    saved_fd_ = dup(fd_);
    if (saved_fd_ < 0 || dup2(fileno(file), fd_) < 0) {
        std::fclose(file);
        return;
    }
    file_ = file;
}

Std_capture::~Std_capture() {
    stop();
}

std::string Std_capture::stop() {
    if (out_ != nullptr)
        return out_->stop();
    if (file_ == nullptr)
        return std::string();
    // Buffered text has to reach the temporary file before the descriptor is switched back, or it
    // would come out on the real stream.
    flush_all();
    dup2(saved_fd_, fd_);
    close(saved_fd_);
    saved_fd_ = -1;
    auto* file = static_cast<std::FILE*>(file_);
    // Cleared so that a second stop(), such as the destructor's, returns "" and closes nothing
    // twice.
    file_ = nullptr;
    std::string text;
    std::rewind(file);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    std::fclose(file);
    return text;
}
