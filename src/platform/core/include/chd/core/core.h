// The foundation layer: statuses and the message registry, strings, lists,
// block lists, hash tables, heaps, regular expressions, uuids, the tagged
// stream, the CPU clock, the fault injector and the output sink.
#ifndef CORE_CORE_H
#define CORE_CORE_H

#include "chd/core/core_blist.h"
#include "chd/core/core_btagstream.h"
#include "chd/core/core_cpu_clock.h"
#include "chd/core/core_fault.h"
#include "chd/core/core_hash.h"
#include "chd/core/core_heap.h"
#include "chd/core/core_list.h"
#include "chd/core/core_out.h"
#include "chd/core/core_reg_exp.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/core/core_strrgy.h"
#include "chd/core/core_uuid.h"

#endif
