// The steps of an import that an update shares: reading a netlist file into the description
// form, and building a description into a store session.
#ifndef CHD_IMPORT_CHD_IMPORT_INTERNAL_H
#define CHD_IMPORT_CHD_IMPORT_INTERNAL_H

#include <string>

#include "chd/chd_import/chd_yosys_import.h"

namespace chd_import_internal {

// Converts the netlist file at path as it is read (CHD_IMPORT_FILE when it cannot be).
bool convert_file(std::string const& path, Chd_import_options const& options,
                  Orvo_design_desc& desc, Chd_import_summary& summary, Core_status& status);

// Builds desc (emptied) into options.store, writing it as one batch when options.write.
bool build_desc(Orvo_design_desc& desc, Chd_import_options const& options,
                Orvo_built_design& out, Chd_import_summary& summary, Core_status& status);

}  // namespace chd_import_internal

#endif
