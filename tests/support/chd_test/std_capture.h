// Captures what the process writes to standard output or standard error.
//
// The capture works on the file descriptor, so it sees std::cout / std::cerr, printf and
// anything else that writes to the stream. Both the C++ and the C streams are flushed when the
// capture starts and stops. Captures of the two streams may be nested; one stream must not be
// captured twice at once.
#ifndef CHD_TEST_STD_CAPTURE_H
#define CHD_TEST_STD_CAPTURE_H

#include <string>

class Std_capture {
  public:
    enum Stream { OUT = 1, ERR = 2 };

    // Starts capturing stream.
    explicit Std_capture(Stream stream);
    // Stops (the text is lost unless stop was called).
    ~Std_capture();
    Std_capture(Std_capture const&) = delete;
    Std_capture& operator=(Std_capture const&) = delete;

    // Stops capturing and answers everything written since the start ("" on a second call).
    std::string stop();

  private:
    int fd_;
    int saved_fd_ = -1;
    void* file_ = nullptr;  // the FILE* that receives the text
};

// Runs f while capturing stream; answers what was written.
template <class F>
std::string capture_of(Std_capture::Stream stream, F&& f) {
    Std_capture capture(stream);
    f();
    return capture.stop();
}

#endif
