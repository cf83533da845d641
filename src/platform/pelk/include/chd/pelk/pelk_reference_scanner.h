// Walking the objects a persistent object refers to.
//
// Pelk_do_reference_scanner visits the positions 1..reference_count() of an
// object in order. Advance before each use; after the last position (and for
// a null object) the position is 0 and advance answers false. A position may
// hold no object (current() is then the null reference): callers skip it.
// The scanner holds a counted reference to the scanned object, so the object
// stays alive while it is scanned. The number of positions is read once when a
// scan starts (and again at an empty position), so an object that computes its
// references is asked once per scan; positions are range-checked by the object,
// so it may change its references during a scan without harm.
#ifndef PELK_PELK_REFERENCE_SCANNER_H
#define PELK_PELK_REFERENCE_SCANNER_H

#include "chd/pelk/pelk_export.h"

#include "chd/pelk/pelk_do.h"
#include "chd/pelk/pelk_ref.h"

class CHD_PELK_EXPORT Pelk_do_reference_scanner {
  public:
    explicit Pelk_do_reference_scanner(Pelk_do__Ref const& object) : object_(object) {}

    // Moves to the next position; false (position 0) when there is none.
    bool advance();
    bool operator++() { return advance(); }
    // Back to before the first position.
    void reset() {
        position_ = 0;
        done_ = false;
    }

    long position() const { return position_; }  // 0 before the first advance and at the end
    // The object at the current position (null for an empty position, and at 0).
    Pelk_do__Ref current() const;
    Pelk_do__Ref const& object() const { return object_; }

  private:
    Pelk_do__Ref object_;
    long position_ = 0;
    long count_ = 0;  // the positions of this scan
    bool done_ = false;
};

#endif
