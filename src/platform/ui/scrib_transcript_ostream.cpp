// The built-in transcript: a stream that forwards to the output sink.
#include "chd/ui/scrib_transcript_ostream.h"

#include "chd/core/core_out.h"

Scrib_stdout_buf::int_type Scrib_stdout_buf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    char const c = traits_type::to_char_type(ch);
    return core_out_sink().write(&c, 1) ? ch : traits_type::eof();
}

std::streamsize Scrib_stdout_buf::xsputn(char const* text, std::streamsize count) {
    if (count <= 0)
        return 0;
    return core_out_sink().write(text, static_cast<std::size_t>(count)) ? count : 0;
}

int Scrib_stdout_buf::sync() {
    return core_out_sink().flush() ? 0 : -1;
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
