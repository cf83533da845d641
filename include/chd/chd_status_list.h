// Status queues: mailboxes of coded statuses that tools deposit and read back.
//
// Every distributor owns at most one Chd_status_list (Chd_obj::add_status creates it). A merged
// read (Chd_obj::status_queue) appends to the asking distributor's queue the entries of every
// other distributor's queue, so one list shows every status of the process; the merge copies
// entry pointers, so several queues hold the same status objects.
//
// Ownership: the statuses are heap copies on the library heap, shared by every list that holds
// them. Each holding (an append_status, a copy, a merge) counts for the list that took it;
// destroying a list gives up what it took, and a status is destroyed when its last holder is
// gone, so clearing, copying and disconnecting never destroy a status twice nor keep one alive
// without a holder. Entries must come from append_status, from copying a Chd_status_list or
// from append_entries: a pointer added through the base list's own operations is not counted
// and is never destroyed by this list, even when another list holds the same status. The
// base's clear() drops entries without giving them up; use destruction.
//
// Constructing or destroying any Chd_status_list resets the current distributor's
// status_merged_flag, so that the next merged read collects again.
#ifndef CHD_CHD_STATUS_LIST_H
#define CHD_CHD_STATUS_LIST_H

#include "chd/chd_export.h"

#include "chd/core/core_heap.h"
#include "chd/core/core_list.h"

class Core_status;

class CHD_EXPORT Chd_status_list : public Core_dlist {
  public:
    CORE_HEAP_OPERATORS

    Chd_status_list();
    // Copies the entry pointers: the copy holds the same status objects.
    Chd_status_list(Chd_status_list const& other);
    // Gives up the current entries, then holds other's entries.
    Chd_status_list& operator=(Chd_status_list const& other);
    // Gives up every non-null entry (the last holder destroys the status).
    ~Chd_status_list() override;

    // Appends a copy of status made on the library heap.
    void append_status(Core_status& status);
    // Appends the entries of other, in order, holding the same status objects.
    void append_entries(Chd_status_list const& other);
    // Prints nothing.
    void dump();

  private:
    void give_up_entries();
};

#endif
