// The session transcript: the user interface's text stream for what a tool writes to the user.
//
// Scrib_transcript_ostream is a standard character output stream. The process-wide transcript,
// reached through ui__transcript_ostr_p, forwards everything to the output sink installed at
// the time of each write (chd/core/core_out.h; by default std::cout), so flushing it flushes the
// sink. The pointer does not own the stream; the built-in transcript is never destroyed.
#ifndef UI_SCRIB_TRANSCRIPT_OSTREAM_H
#define UI_SCRIB_TRANSCRIPT_OSTREAM_H

#include "chd/ui/ui_export.h"

#include <ostream>
#include <streambuf>

// A stream buffer that hands every character straight to the current output sink; a write the
// sink refuses is a failed write of the stream.
class CHD_UI_EXPORT Scrib_stdout_buf : public std::streambuf {
  protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(char const* text, std::streamsize count) override;
    int sync() override;
};

class CHD_UI_EXPORT Scrib_transcript_ostream : public std::ostream {
  public:
    // A transcript on buffer (null: one that forwards to standard output). The stream does not
    // own buffer, which must outlive it.
    explicit Scrib_transcript_ostream(std::streambuf* buffer = nullptr);
    Scrib_transcript_ostream(Scrib_transcript_ostream const&) = delete;
    Scrib_transcript_ostream& operator=(Scrib_transcript_ostream const&) = delete;

  private:
    Scrib_stdout_buf stdout_buf_;
};

// The transcript of the session; initially the built-in one on standard output.
extern CHD_UI_EXPORT Scrib_transcript_ostream* ui__transcript_ostr_p;

#endif
