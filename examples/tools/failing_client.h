// An example tool: a client that cannot follow some edits once they are announced.
//
// It stands for a tool that prepares work in pre-notification (here: rewriting an exported
// netlist) and fails for edits of one property. It then pushes a code of its own onto the status
// (FAILING_CLIENT_CANNOT_FOLLOW, argument: a sentence saying why), which makes the library stop
// the change and ask every client to recover. Its recovery succeeds. Lines go to the stream
// given at construction, which must outlive the client.
#ifndef CHD_EXAMPLES_FAILING_CLIENT_H
#define CHD_EXAMPLES_FAILING_CLIENT_H

#include <cstdint>
#include <ostream>
#include <string>

#include "chd/chd_client.h"

// The tool's own code; no catalogue of the library knows its text, so it prints as its number
// followed by its argument.
enum : uint32_t { FAILING_CLIENT_CANNOT_FOLLOW = 0x7D000001 };

class Failing_client : public Chd_client {
  public:
    Failing_client(int pre, int post, std::string const& name, std::string const& property,
                   std::ostream& out);

    void pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                    Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change, bool conn_change,
                    Core_status& status) override;
    void recover_from_notify_error(Core_status& status) override;

    long failures() const { return failures_; }
    long recoveries() const { return recoveries_; }

  private:
    std::string property_;
    std::ostream& out_;
    long failures_ = 0;
    long recoveries_ = 0;
};

#endif
