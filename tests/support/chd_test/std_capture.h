// Captures what the library prints, or what the process writes to standard error.
//
// OUT captures through the library's output sink (chd/core/core_out.h): every line the library
// prints and the session transcript, whatever the sink in use, and nothing the test writes to
// std::cout itself. ERR works on the file descriptor, so it sees std::cerr, fprintf(stderr)
// and anything else that writes to the stream; the C++ and the C streams are flushed when it
// starts and stops. Captures of the two streams may be nested; one stream must not be captured
// twice at once.
#ifndef CHD_TEST_STD_CAPTURE_H
#define CHD_TEST_STD_CAPTURE_H

#include <memory>
#include <string>

class Core_out_capture;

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
    std::unique_ptr<Core_out_capture> out_;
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
