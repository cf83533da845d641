// The object store: persistent objects with type records, counted
// references, reference lists, sessions over a storage backend (in memory,
// files in a directory, or one SQLite database file) with versions, locks and salvage, files, and the
// reference scanner. Status codes: pelk_codes.h.
//
// Fault points of this layer (declared with all others in
// chd/core/core_fault_points.def):
//   pelk.lock                      Pelk_do::lock, Pelk_store::lock_path
//   pelk.salvage                   Pelk_do::salvage
//   pelk.write                     Pelk_idable::write
//   pelk.save_complete             Pelk_do::complete_save
//   pelk.current_sequence_number   Pelk_do::do_current_sequence_number
//   pelk.file                      Pelk_do::file (the file look-up)
#ifndef PELK_PELK_H
#define PELK_PELK_H

#include "chd/pelk/pelk_codes.h"
#include "chd/pelk/pelk_do.h"
#include "chd/pelk/pelk_file_backend.h"
#include "chd/pelk/pelk_lock.h"
#include "chd/pelk/pelk_ref.h"
#include "chd/pelk/pelk_ref_blist.h"
#include "chd/pelk/pelk_sqlite_backend.h"
#include "chd/pelk/pelk_reference_scanner.h"
#include "chd/pelk/pelk_store.h"
#include "chd/pelk/pelk_type.h"

#endif
