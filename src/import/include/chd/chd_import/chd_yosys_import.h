// Importing synthesised netlists: the JSON that Yosys writes (`write_json`) into a design
// viewpoint of the design data layer.
//
// What becomes what:
//   module                    a schematic model (a library cell, a module with the
//                             `blackbox` or `whitebox` attribute: a primitive model with the
//                             module's ports as pins)
//   cell of a module type     a hierarchical instance bound to that module's model
//   any other cell            a primitive instance of a primitive model named after the cell
//                             type (library cells, `$`-cells, blackboxes); its pins are the
//                             ports its cells connect (every port of the type, widest seen)
//   port bit                  a pin: `name` for a one-bit port, `name[i]` for bit i of a bus
//                             (the index honours the port's `offset` and `upto`); the pin's
//                             `direction` property is "input", "output" or "inout"
//   bit of a module           a net: the first public name of the bit among `netnames`
//                             (`name` or `name[i]`, as for pins), else the generated name
//                             `N$<bit>`; constant bits join the nets `1'b0`, `1'b1`, `1'bx`,
//                             `1'bz` of their module
//   cell with a hidden name   an instance with the generated name `I$<k>` (k counting the
//                             hidden cells of its module from 1, skipping names in use)
//   parameters, attributes    properties of the cell (parameters first; an attribute of the
//                             same name as a parameter is dropped), of the module (its
//                             attributes and `parameter_default_values`) and of nets (those
//                             of the public name, else of the first hidden name of the bit);
//                             bit strings read as integers when they hold only 0 and 1 and fit
//                             63 bits, else as the string of bits; a string Yosys padded with a
//                             space (so that it would not read as bits) loses that space; an
//                             integer wider than a property's keeps its digits as a string
//   the top                   the module named by the caller, else the one module whose `top`
//                             attribute is non-zero; the viewpoint takes its name
// A `/` in a name (it separates path components) becomes `_`.
//
// Errors are coded (CHD_IMPORT_*; texts in the platform's core catalogue) and say where: the
// byte offset of malformed JSON, the module, cell, port or net of a netlist that cannot be taken.
// The netlist is read as it is parsed: cells and net names become compact records as they come,
// and no document of the whole netlist is ever held. When writing, a hierarchy deeper than a
// store opens again (Pelk_store::MAX_OPEN_DEPTH) is refused with PELK_TOO_DEEP (the viewpoint's
// path, the limit).
// An import either builds the whole design or nothing: the design data layer's builder builds
// all objects and puts back every stored entry it wrote when any step fails, and the writes are
// one batch of the store's backend (one transaction where the backend has them).
#ifndef CHD_IMPORT_CHD_YOSYS_IMPORT_H
#define CHD_IMPORT_CHD_YOSYS_IMPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chd/chd_import/import_export.h"
#include "chd/core/core_status.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/orvo/orvo_design_text.h"

class Pelk_store;

// Status codes of an import (platform range 0x7C0103xx; arguments in this order).
enum : uint32_t {
    CHD_IMPORT_BAD_JSON = 0x7C010301,        // byte offset from 0 (long), reason
    CHD_IMPORT_BAD_NETLIST = 0x7C010302,     // place, what is wrong
    CHD_IMPORT_NO_TOP = 0x7C010303,          // (none): no module is marked top and none named
    CHD_IMPORT_TWO_TOPS = 0x7C010304,        // first top, second top
    CHD_IMPORT_UNKNOWN_MODULE = 0x7C010305,  // module type, place that needs it
    CHD_IMPORT_RECURSIVE = 0x7C010306,       // module, the chain ("A -> B -> A")
    CHD_IMPORT_DUPLICATE = 0x7C010307,       // name, place
    CHD_IMPORT_FILE = 0x7C010308,            // path, reason
    CHD_IMPORT_BUILD_FAILED = 0x7C010309,    // top module (the layer's codes lie beneath)
    // Updating a stored design (Chd_yosys_import::update_*).
    CHD_IMPORT_UPDATE_LOCKED = 0x7B0103B0,   // path of the model, holder of its lock
    CHD_IMPORT_NO_DESIGN = 0x7B0103B1,       // path of the viewpoint the netlist's top names
    CHD_IMPORT_BA_TAKEN = 0x7B0103B2,        // manager name, viewpoint path
    CHD_IMPORT_UPDATE_FAILED = 0x7B0103B3,   // viewpoint path (the store's codes lie beneath)
};

struct Chd_import_options {
    std::string top;                  // the top module; empty: the module marked `top`
    std::string library = "/design";  // path prefix of the built objects in the store
    Pelk_store* store = nullptr;      // the session to build in; null: Pelk_store::current()
    bool write = true;                // write every built object to the store
    // A cell type that is neither a module of the file nor a `$`-cell is an error
    // (CHD_IMPORT_UNKNOWN_MODULE) instead of a primitive.
    bool require_modules = false;
    // When not empty, a back-annotation manager of that name (at "<library>/ba/NAME") is made
    // and attached to the viewpoint as manager 0: the one a tool's property edits go to.
    std::string ba_manager;
    // Called at the start of each stage ("reading", "parsing", "converting", "building") and
    // once per module while converting (done, total); may be empty.
    std::function<void(char const* stage, long done, long total)> progress;
};

// What an update found, by model name, each list sorted. A changed model was stored as a new
// version with a new uid; an added one is new in the store; a removed one is no longer stored.
struct Chd_import_update {
    std::vector<std::string> changed, added, removed;
    bool ba_added = false;  // the manager of options.ba_manager was made and attached
    bool wrote() const { return !changed.empty() || !added.empty() || !removed.empty() || ba_added; }
};

// Facts of an imported design. Flattened counts saturate at UINT64_MAX.
struct Chd_import_summary {
    std::string top;
    long models = 0;      // models built: schematics and primitive models
    long schematics = 0;  // modules taken as schematics
    long primitives = 0;  // primitive models (cell types and blackboxes)
    // Every instance of the flattened design below the top, hierarchical and primitive.
    uint64_t instances = 0;
    uint64_t hier_instances = 0;  // of which hierarchical
    uint64_t nets = 0;            // nets of every position of the flattened design
    long depth = 0;               // instances on the longest path from the top to a leaf
};

class CHD_IMPORT_EXPORT Chd_yosys_import {
  public:
    // Reads a Yosys JSON netlist into the design description form (nothing is built). False
    // with the codes in status when the netlist cannot be taken; desc is then empty.
    static bool convert(std::string const& json_text, Chd_import_options const& options,
                        Orvo_design_desc& desc, Chd_import_summary& summary, Core_status& status);

    // Converts and builds: out receives the viewpoint and every model by name. False with the
    // codes in status and nothing built (out empty) on any failure.
    static bool import_text(std::string const& json_text, Chd_import_options const& options,
                            Orvo_built_design& out, Chd_import_summary& summary,
                            Core_status& status);
    // The same for the file at path, read as it is parsed (CHD_IMPORT_FILE when it cannot be
    // opened or read).
    static bool import_file(std::string const& path, Chd_import_options const& options,
                            Orvo_built_design& out, Chd_import_summary& summary,
                            Core_status& status);

    // Brings a re-synthesised netlist into a store that holds the design already (its
    // viewpoint "<library>/TOP" is stored), while tools may have it open: every model whose
    // stored content differs from the netlist's is stored as a new version under a new uid (an
    // object of it may now be another one under the same generated name), a model the store
    // lacks is added, one the netlist no longer has is removed, and every other entry is left
    // as it is (bytes, version, uid), the viewpoint and its managers included. With
    // options.ba_manager, that manager is made and attached to the stored viewpoint, the one
    // change to the viewpoint, refused (CHD_IMPORT_BA_TAKEN) when it has a manager of that
    // name. Works in a session of its own over options.store's backend and takes the lock of
    // every path it writes first: a lock another session holds refuses the update with
    // CHD_IMPORT_UPDATE_LOCKED (path, holder), nothing written. The writes are one batch; when
    // one fails, the entries are put back as they were (CHD_IMPORT_UPDATE_FAILED). No viewpoint
    // of the top: CHD_IMPORT_NO_DESIGN. Netlist faults are those of import_*. options.write
    // is not used.
    static bool update_text(std::string const& json_text, Chd_import_options const& options,
                            Chd_import_update& result, Chd_import_summary& summary,
                            Core_status& status);
    static bool update_file(std::string const& path, Chd_import_options const& options,
                            Chd_import_update& result, Chd_import_summary& summary,
                            Core_status& status);
};

#endif
