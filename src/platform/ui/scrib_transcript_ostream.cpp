// The built-in transcript: a stream that forwards to standard output.
#include "ui/scrib_transcript_ostream.h"

#include <iostream>

Scrib_stdout_buf::int_type Scrib_stdout_buf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    std::streambuf* out = std::cout.rdbuf();
    if (out == nullptr)
        return traits_type::eof();
    return out->sputc(traits_type::to_char_type(ch));
}

std::streamsize Scrib_stdout_buf::xsputn(char const* text, std::streamsize count) {
    std::streambuf* out = std::cout.rdbuf();
    if (out == nullptr)
        return 0;
    return out->sputn(text, count);
}

int Scrib_stdout_buf::sync() {
    std::cout.flush();
    return std::cout.bad() ? -1 : 0;
}

Scrib_transcript_ostream::Scrib_transcript_ostream(std::streambuf* buffer) : std::ostream(nullptr) {
    rdbuf(buffer != nullptr ? buffer : &stdout_buf_);
}

namespace {

// Never destroyed: a status reported from another object's destructor at exit still finds it.
Scrib_transcript_ostream* builtin_transcript() {
    static Scrib_transcript_ostream* transcript = new Scrib_transcript_ostream;
    return transcript;
}

}  // namespace

Scrib_transcript_ostream* ui__transcript_ostr_p = builtin_transcript();
