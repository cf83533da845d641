// An example tool: a client that vetoes edits it cannot accept.
//
// It guards one real-valued property: an edit that would give the property a value outside
// [low, high] is rejected in verification (verify answers false and pushes nothing, so the
// library reports the rejection itself, naming the property and this client). Every other edit
// is accepted. The explanation line goes to the stream given at construction, which must
// outlive the client.
#ifndef CHD_EXAMPLES_VETOING_CLIENT_H
#define CHD_EXAMPLES_VETOING_CLIENT_H

#include <ostream>
#include <string>

#include "chd/chd_client.h"

class Vetoing_client : public Chd_client {
  public:
    Vetoing_client(int pre, int post, std::string const& name, std::string const& property,
                   double low, double high, std::ostream& out);

    bool verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop, Orvo_prop const& new_prop,
                bool point, CHD_CHANGE_TYPE change, bool conn_change, Core_status& status) override;

    long vetoes() const { return vetoes_; }

  private:
    bool acceptable(Orvo_prop const& new_prop) const;

    std::string property_;
    double low_;
    double high_;
    std::ostream& out_;
    long vetoes_ = 0;
};

#endif
