/*
 * Runs a child program over two pipes and trades single lines with it; the child's own command
 * reader is here too. start() must succeed before ask(), since it sets the descriptors that ask()
 * and answer() use.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "chd/chd_ipc_capnp.h"

bool Peer_process::start(std::string const& program, std::vector<std::string> args,
                         long timeout_ms) {
    int in[2], replies[2];
    if (::pipe(in) != 0)
        return false;
    if (::pipe(replies) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    args.insert(args.begin(), program);
    // The child inherits the descriptor through fork and exec, so its number is enough: args {"a"}
    // and descriptor 6 give program, "a", "6".
    args.push_back(std::to_string(replies[1]));
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::close(in[1]);
        ::close(replies[0]);
        // These pointers refer into args, which must not change before execv.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(replies[1]);
    to_ = in[1];
    // With the parent's copy of the write end closed, the peer's exit shows here as end of file.
    from_ = replies[0];
    ::signal(SIGPIPE, SIG_IGN);
    std::string line;
    return pid_ > 0 && answer(line, timeout_ms) && line == "ready";
}

std::string Peer_process::ask(std::string const& command, long timeout_ms) {
    std::string const text = command + "\n";
    std::string line;
    // SIGPIPE is ignored since start(), so writing to a vanished peer fails here instead of ending
    // the process.
    if (::write(to_, text.data(), text.size()) < 0 || !answer(line, timeout_ms))
        return "";
    return line;
}

bool Peer_process::answer(std::string& line, long timeout_ms, std::function<void()> const& also) {
    line.clear();
    bool done = false;
    Chd_ipc_loop::run_until(
        [&] {
            also();
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
            char c;
            // Reading single bytes leaves anything after the newline in the pipe for the next
            // call.
            while (::read(from_, &c, 1) == 1) {
                if (c == '\n')
                    return done = true;
                line += c;
            }
            return true;  // the peer is gone
        },
        timeout_ms);
    // End of file also stops the loop; only a newline sets done.
    return done;
}

Peer_commands::Peer_commands() {
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
}

bool Peer_commands::take(std::vector<std::string>& lines) {
    char buf[256];
    ssize_t const n = ::read(0, buf, sizeof buf);
    // Zero means end of file; a negative result, as when no command waits, still returns true.
    if (n == 0)
        return false;
    if (n > 0)
        pending_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // "ab\ncd" yields "ab" and keeps "cd" until its newline arrives.
    while ((nl = pending_.find('\n')) != std::string::npos) {
        lines.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
    }
    return true;
}
