/// \file chd/chd.h
/// Everything a tool needs, in one include: the distributor, clients, the master and its
/// link, the error manager and status codes, the tool-writer conveniences, the design data
/// and foundation headers their signatures use, and the library's version.
///
/// Every line the library prints (timing transcripts, notices such as "No clients to notify",
/// the failures of a pass, lost links, the session transcript) goes through one output sink,
/// by default standard output. A tool that wants those lines elsewhere, or apart from its own
/// output, installs a Core_out_sink of its own with core_set_out_sink (chd/core/core_out.h).
#ifndef CHD_CHD_H
#define CHD_CHD_H

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_history.h"
#include "chd/chd_journal.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd/chd_tool.h"
#include "chd/chd_trace.h"
#include "chd/chd_version.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

#endif
