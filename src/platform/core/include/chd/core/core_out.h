// The output sink: where every line the library and its platform print goes.
//
// The library prints a few kinds of lines (timing transcripts, "No clients to notify",
// failures of a pass, lost links, the session transcript). They all go to one process-wide
// sink. The default sink writes them to std::cout and flushes std::cout when asked, so they
// stay in order with what the tool itself writes there. A tool that wants the lines
// elsewhere (a log file, a window, nowhere) installs a sink of its own:
//
//     struct To_log final : Core_out_sink {
//         bool write(char const* text, std::size_t size) override { ...; return true; }
//     };
//     To_log log;
//     Core_out_sink* was = core_set_out_sink(&log);
//     ...                                  // the library's lines reach log
//     core_set_out_sink(was);
//
// The library writes to core_out(), a stream that hands its characters to the sink installed
// at the time of each write; a line may reach the sink in several pieces, and the library
// flushes after the lines it prints. The sink is called on the thread that prints, which is
// the thread that runs the library; a sink must not print through core_out() itself.
//
// Core_out_capture is a sink that collects the text in memory while it is installed; the
// process link uses one to send a pass's lines to the master, tests use one to read them.
#ifndef CORE_CORE_OUT_H
#define CORE_CORE_OUT_H

#include "chd/core/core_export.h"

#include <cstddef>
#include <ostream>
#include <string>

class CHD_CORE_EXPORT Core_out_sink {
  public:
    virtual ~Core_out_sink();
    // Takes size characters; answers whether they were taken. A refusal is seen only by a
    // stream written straight to the sink (the session transcript goes bad), never by the
    // library's own lines.
    virtual bool write(char const* text, std::size_t size) = 0;
    // Pushes what was written to its destination; answers whether that worked.
    virtual bool flush() { return true; }
};

// The sink in use: the one installed last, or the default one on standard output.
CHD_CORE_EXPORT Core_out_sink& core_out_sink();
// Installs sink (null: the default one) and answers the sink it replaces, never null. The
// caller keeps ownership: sink must stay alive while it is installed.
CHD_CORE_EXPORT Core_out_sink* core_set_out_sink(Core_out_sink* sink);
// The stream the library prints to; it writes to core_out_sink() and never goes bad.
CHD_CORE_EXPORT std::ostream& core_out();

// Collects in memory what is printed while it is installed: from construction (which first
// flushes the sink it replaces) until stop() or destruction, which put the replaced sink
// back. Captures nest when each ends before the one around it.
class CHD_CORE_EXPORT Core_out_capture final : public Core_out_sink {
  public:
    Core_out_capture();
    ~Core_out_capture() override;
    Core_out_capture(Core_out_capture const&) = delete;
    Core_out_capture& operator=(Core_out_capture const&) = delete;

    bool write(char const* text, std::size_t size) override;

    // Stops capturing and answers the text collected ("" on a second call).
    std::string stop();

  private:
    Core_out_sink* replaced_;
    bool installed_ = true;
    std::string text_;
};

#endif
