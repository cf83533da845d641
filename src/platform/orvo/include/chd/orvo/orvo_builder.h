// The design builder: turns a checked design description (orvo_design_text.h) into design
// objects: symbols, models with their pins, instances, nets and properties, parts with
// interfaces and model entries, the viewpoint with its lists and parameters, and the
// back-annotation managers with their annotations, attached to the viewpoint in description
// order. By default every object is then written to the object store, so that a stored version
// exists for each (a test may then store a newer one "from elsewhere").
//
// Paths in the store: "<library>/models/NAME", "<library>/parts/NAME", "<library>/symbols/NAME",
// "<library>/NAME" for the viewpoint, and "LOCATION/NAME" for a manager with a file location
// ("<library>/ba/NAME" without one).
//
// A build either succeeds as a whole or leaves nothing behind: on any failure the objects made
// so far are dropped, stored entries that the build wrote are put back as they were, and no sld
// name is added. Sld names go to the process-wide table (Orvo::add_sld_prop).
//
// Ownership: an Orvo_built_design holds counted references to what was built; the viewpoint
// alone keeps its tree, top model and attached managers alive, so keeping only the viewpoint is
// enough for most callers.
#ifndef ORVO_ORVO_BUILDER_H
#define ORVO_ORVO_BUILDER_H

#include "chd/orvo/orvo_export.h"

#include <map>
#include <string>
#include <vector>

#include "chd/core/core_status.h"
#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/orvo/orvo_fwd.h"
#include "chd/orvo/orvo_model.h"
#include "chd/orvo/orvo_viewpoint.h"

class Pelk_store;

struct CHD_ORVO_EXPORT Orvo_builder_options {
    std::string library = "/design";  // path prefix of the built objects
    Pelk_store* store = nullptr;      // the session to build in; null: Pelk_store::current()
    bool write = true;                // write every built object to the store
};

// What one build made, by description name.
struct CHD_ORVO_EXPORT Orvo_built_design {
    Orvo_design_viewpoint__Ref viewpoint;  // null when the description has none
    std::map<std::string, Orvo_valid_model__Ref> models;
    std::map<std::string, Orvo_part__Ref> parts;
    std::map<std::string, Orvo_symbol__Ref> symbols;
    std::vector<Orvo_ba_mgr__Ref> ba_mgrs;  // description order, attached and detached

    Orvo_valid_model__Ref model(std::string const& name) const;  // null when absent
    Orvo_part__Ref part(std::string const& name) const;
    Orvo_ba_mgr__Ref ba_mgr(std::string const& name) const;
    void clear();
};

class CHD_ORVO_EXPORT Orvo_builder {
  public:
    explicit Orvo_builder(Orvo_builder_options options = Orvo_builder_options());

    // Builds desc, which must have parsed without errors, into out (cleared first). False on
    // failure: status holds the design data layer's or the store's codes under ORVO_TEXT_ERROR
    // (line, what could not be built), and out is empty.
    bool build(Orvo_design_desc const& desc, Orvo_built_design& out, Core_status& status);
    // The same with the description given away: each model's instances, nets and properties
    // are freed once their objects are made, so a large design is not held twice while it is
    // built and written. desc is empty afterwards.
    bool build(Orvo_design_desc&& desc, Orvo_built_design& out, Core_status& status);

    // Parses text and builds it: every error of the text is pushed onto status as
    // ORVO_TEXT_ERROR (line, message), in line order, and nothing is built.
    bool load(std::string const& text, Orvo_built_design& out, Core_status& status);
    // The same for the text of a file (ORVO_TEXT_FILE_ERROR when it cannot be read).
    bool load_file(std::string const& path, Orvo_built_design& out, Core_status& status);

    // The store path a described object gets with these options.
    std::string model_path(std::string const& name) const;
    std::string part_path(std::string const& name) const;
    std::string symbol_path(std::string const& name) const;
    std::string viewpoint_path(std::string const& name) const;
    std::string ba_path(Orvo_text_ba_mgr const& mgr) const;

  private:
    bool build_from(Orvo_design_desc const& desc, Orvo_design_desc* spend, Orvo_built_design& out,
                    Core_status& status);

    Orvo_builder_options options_;
};

#endif
