// The foundation layer: statuses and the message registry, strings, lists,
// block lists, hash tables, heaps, regular expressions, uuids, the tagged
// stream, the CPU clock, the fault injector and the output sink.
#ifndef CORE_CORE_H
#define CORE_CORE_H

#include "core/core_blist.h"
#include "core/core_btagstream.h"
#include "core/core_cpu_clock.h"
#include "core/core_fault.h"
#include "core/core_hash.h"
#include "core/core_heap.h"
#include "core/core_list.h"
#include "core/core_out.h"
#include "core/core_reg_exp.h"
#include "core/core_status.h"
#include "core/core_string.h"
#include "core/core_strrgy.h"
#include "core/core_uuid.h"

#endif
