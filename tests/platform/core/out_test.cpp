// The output sink: the default one follows std::cout, an installed one takes everything, and
// captures put back the sink they replaced.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "chd/core/core.h"

namespace {

struct Recording_sink final : Core_out_sink {
    bool write(char const* text, std::size_t size) override {
        text_.append(text, size);
        return accept;
    }
    bool flush() override {
        ++flushes;
        return accept;
    }
    std::string text_;
    int flushes = 0;
    bool accept = true;
};

// Points std::cout at a string for the life of the object.
class Cout_into_string {
  public:
    Cout_into_string() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~Cout_into_string() { std::cout.rdbuf(saved_); }
    std::string text() const { return text_.str(); }

  private:
    std::ostringstream text_;
    std::streambuf* saved_;
};

TEST(Core_out, TheDefaultSinkWritesToStdCoutAsItIsAtEachWrite) {
    Cout_into_string cout;
    core_out() << "line " << 1 << " of " << 2.5 << "\n";
    core_out().flush();
    EXPECT_EQ(cout.text(), "line 1 of 2.5\n");

    // Without a buffer std::cout refuses the text; the library's stream stays usable, and the
    // next line arrives once std::cout has its buffer back.
    std::streambuf* buffer = std::cout.rdbuf(nullptr);
    EXPECT_FALSE(core_out_sink().write("lost\n", 5));
    core_out() << "lost too\n" << std::flush;
    EXPECT_TRUE(core_out().good());
    std::cout.rdbuf(buffer);
    core_out() << "back\n";
    EXPECT_EQ(cout.text(), "line 1 of 2.5\nback\n");
}

TEST(Core_out, AnInstalledSinkTakesEverythingUntilTheDefaultIsPutBack) {
    Cout_into_string cout;
    Recording_sink sink;
    Core_out_sink* was = core_set_out_sink(&sink);
    ASSERT_NE(was, nullptr);
    EXPECT_EQ(&core_out_sink(), &sink);
    core_out() << 'c' << "har and " << 42 << "\n";
    core_out().flush();
    // A sink that refuses does not put the library's stream in a failed state.
    sink.accept = false;
    core_out() << "refused\n";
    EXPECT_TRUE(core_out().good());
    EXPECT_EQ(core_set_out_sink(nullptr), &sink);

    core_out() << "default\n";
    EXPECT_EQ(sink.text_, "char and 42\nrefused\n");
    EXPECT_EQ(sink.flushes, 1);
    EXPECT_EQ(cout.text(), "default\n");
    // The sink answered when none was installed is the default one.
    EXPECT_EQ(&core_out_sink(), was);
}

TEST(Core_out, CapturesNestAndPutBackTheSinkTheyReplaced) {
    Recording_sink sink;
    Core_out_sink* was = core_set_out_sink(&sink);
    core_out() << "before ";
    {
        Core_out_capture outer;
        EXPECT_EQ(sink.flushes, 1) << "the replaced sink is flushed first";
        core_out() << "outer 1 ";
        {
            Core_out_capture inner;
            core_out() << "inner";
            EXPECT_EQ(inner.stop(), "inner");
            EXPECT_EQ(inner.stop(), "");
            core_out() << "outer 2";
        }
        EXPECT_EQ(&core_out_sink(), &outer);
        EXPECT_EQ(outer.stop(), "outer 1 outer 2");
        core_out() << "after ";
        Core_out_capture dropped;
        core_out() << "dropped";
    }  // destroyed without stop: its text is gone, and the sink is back
    core_out() << "end";
    EXPECT_EQ(&core_out_sink(), &sink);
    EXPECT_EQ(sink.text_, "before after end");
    core_set_out_sink(was);
}

}  // namespace
