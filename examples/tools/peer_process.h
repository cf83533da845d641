// The example tool's other process, driven over two pipes: the tool writes one command a line
// on the peer's standard input and reads one answer a line from a pipe the peer writes to.
// Waiting for an answer keeps serving the process link, so that the peer's operations, which
// run through the master here, go on meanwhile.
#ifndef CHD_EXAMPLES_PEER_PROCESS_H
#define CHD_EXAMPLES_PEER_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class Peer_process {
  public:
    // Starts program with args, the write end of the answer pipe added as the last argument
    // (a descriptor number), and waits for its first answer, which must be "ready".
    bool start(std::string const& program, std::vector<std::string> args, long timeout_ms);
    // Sends command and answers the peer's reply ("" when it did not come).
    std::string ask(std::string const& command, long timeout_ms);
    // Waits for one answer line (false when none came in time, or the peer is gone); each round
    // also runs also.
    bool answer(std::string& line, long timeout_ms,
                std::function<void()> const& also = [] {});
    pid_t pid() const { return pid_; }
    void forget() { pid_ = -1; }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// The peer's side: the commands that came on standard input, whole lines only.
class Peer_commands {
  public:
    Peer_commands();
    // Appends the lines that are complete; false once the tool closed the pipe.
    bool take(std::vector<std::string>& lines);

  private:
    std::string pending_;
};

#endif
