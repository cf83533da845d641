// The output sink: the default one on standard output and the stream the library prints to.
#include "chd/core/core_out.h"

#include <atomic>
#include <iostream>
#include <new>
#include <streambuf>
#include <utility>

Core_out_sink::~Core_out_sink() = default;

namespace {

class Stdout_sink final : public Core_out_sink {
  public:
    bool write(char const* text, std::size_t size) override {
        std::cout.write(text, static_cast<std::streamsize>(size));
        return !std::cout.bad();
    }
    bool flush() override {
        std::cout.flush();
        return !std::cout.bad();
    }
};

// Unbuffered, so the order of the library's lines and the tool's own std::cout writes stays
// the order of the calls. A refused write is ignored: the stream stays good, and a sink that
// recovers (std::cout given its buffer back) receives the next line.
class Sink_buf final : public std::streambuf {
  protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return traits_type::not_eof(ch);
        char const c = traits_type::to_char_type(ch);
        core_out_sink().write(&c, 1);
        return ch;
    }
    std::streamsize xsputn(char const* text, std::streamsize count) override {
        if (count > 0)
            core_out_sink().write(text, static_cast<std::size_t>(count));
        return count;
    }
    int sync() override {
        core_out_sink().flush();
        return 0;
    }
};

// Never destroyed, and built in place rather than on the heap: a line printed from another
// object's destructor at exit still finds them, and nothing is left for a leak checker.
template <class T>
class Immortal {
  public:
    template <class... Args>
    explicit Immortal(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

Core_out_sink& stdout_sink() {
    static Immortal<Stdout_sink> sink;
    return sink.get();
}

std::atomic<Core_out_sink*> installed{nullptr};

}  // namespace

Core_out_sink& core_out_sink() {
    Core_out_sink* sink = installed.load(std::memory_order_acquire);
    return sink != nullptr ? *sink : stdout_sink();
}

Core_out_sink* core_set_out_sink(Core_out_sink* sink) {
    Core_out_sink* was = installed.exchange(sink, std::memory_order_acq_rel);
    return was != nullptr ? was : &stdout_sink();
}

std::ostream& core_out() {
    static Immortal<Sink_buf> buf;
    static Immortal<std::ostream> out(&buf.get());
    return out.get();
}

Core_out_capture::Core_out_capture() {
    core_out_sink().flush();
    replaced_ = core_set_out_sink(this);
}

Core_out_capture::~Core_out_capture() {
    stop();
}

bool Core_out_capture::write(char const* text, std::size_t size) {
    text_.append(text, size);
    return true;
}

std::string Core_out_capture::stop() {
    if (installed_) {
        installed_ = false;
        core_set_out_sink(replaced_);
    }
    std::string text;
    text.swap(text_);
    return text;
}
