// The back-annotation scanner: walks the annotated objects of one manager, object by object,
// in the manager's walking order (byte order of the object paths).
//
//   Orvo_ba_scnr scnr(mgr, status, Orvo::make_generic_heap());
//   scnr.reset();
//   while (scnr.advance()) use(scnr.path(), scnr.prop_list());
//
// Building a scanner consults the fault point "orvo.ba_scnr"; when it fires, or when mgr is the
// null reference (ORVO_NULL_MODEL), the code is pushed onto status and the scanner walks nothing.
// A scanner holds a count on its manager, so the manager lives while the scanner does. The
// manager may change during a walk: the scanner keeps only the path it stands on and moves to
// the next path after it, so an object removed under it is simply passed by. The list it gives is
// valid until the manager next changes.
//
// `Orvo::generic_heap_p` and `Orvo::make_generic_heap()` (orvo_globals.h) give the heap callers
// build scanners on; the scanner keeps its copy of the current path there.
#ifndef ORVO_ORVO_BA_SCNR_H
#define ORVO_ORVO_BA_SCNR_H

#include "chd/orvo/orvo_export.h"

#include "chd/core/core_heap.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_fwd.h"
#include "chd/orvo/orvo_globals.h"
#include "chd/orvo/orvo_prop.h"

class CHD_ORVO_EXPORT Orvo_ba_scnr {
  public:
    // heap keeps the copy of the current path (null: the global heap); it must outlive the
    // scanner.
    Orvo_ba_scnr(Orvo_ba_mgr__Ref const& mgr, Core_status& status, Core_heap* heap);
    Orvo_ba_scnr(Orvo_ba_scnr const&) = delete;
    Orvo_ba_scnr& operator=(Orvo_ba_scnr const&) = delete;

    // Back to before the first object.
    void reset();
    // Moves to the next annotated object; false at the end (and for a failed scanner).
    bool advance();
    bool operator++() { return advance(); }

    // True when the scanner was built with an error and walks nothing.
    bool failed() const { return failed_; }
    // The current object's path; "" before the first object and at the end.
    Core_rstr path() const { return on_ ? path_.rstr() : Core_rstr(""); }
    // The current object's annotation list; null before the first object, at the end, or when
    // the object's list was removed since the scanner moved onto it.
    Orvo_prop_list* prop_list() const;
    Orvo_ba_mgr__Ref const& mgr() const { return mgr_; }

  private:
    Orvo_ba_mgr__Ref mgr_;
    Core_sstr path_;
    bool failed_ = false;
    bool started_ = false;  // advance was called since the last reset
    bool on_ = false;       // standing on an object
};

#endif
