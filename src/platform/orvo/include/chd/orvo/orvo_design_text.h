#pragma once
// The design description text: a small line-oriented language in which a test or a demo states a
// whole design (models, parts, instances, nets, pins, properties, the viewpoint with its lists
// and parameters, back-annotation managers and their annotations) in a few lines. The language
// is described in docs/design_format.md.
//
// Reading happens in two steps. `Orvo_design_text::parse` turns the text into the plain
// intermediate form below (standard containers only, no design objects) and checks it as a whole:
// syntax, unknown and duplicate names, kinds that do not fit, hierarchy that would never end.
// Every error is collected with its line number; when there is any, the form must not be built.
// The builder (orvo_builder.h) then turns a form without errors into a real design, and
// `Orvo_design_text::load` does both in one call.
//
// Ownership: the intermediate form is a value; it owns all its strings and refers to nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "chd/core/core_status.h"
#include "chd/orvo/orvo_export.h"
#include "chd/orvo/orvo_fwd.h"

// Status codes of loading a description (arguments in this order).
enum : uint32_t {
    ORVO_TEXT_ERROR = 0x7C010101,       // line (a long, 0: the whole text), message
    ORVO_TEXT_FILE_ERROR = 0x7C010102,  // path, reason: a description file cannot be read
};

// Value type codes of a described property; the numbers are those of the property class.
enum Orvo_text_value_type : long {
    ORVO_TEXT_STRING = 2,
    ORVO_TEXT_INTEGER = 4,
    ORVO_TEXT_REAL = 5,
    ORVO_TEXT_NULL = 6,
    ORVO_TEXT_INTEGER7 = 7,
    ORVO_TEXT_EXT_100 = 0x100,
    ORVO_TEXT_EXT_200 = 0x200,
    ORVO_TEXT_EXT_400 = 0x400,
    ORVO_TEXT_EXT_1000 = 0x1000,
    ORVO_TEXT_EXT_2000 = 0x2000,
    ORVO_TEXT_EXT_4000 = 0x4000,
};

// True for the codes whose value is a text (string and the extended string kinds).
CHD_ORVO_EXPORT bool orvo_text_is_string_type(long type_code);

// One error of a description: the 1-based line it was found on (0 for the description as a
// whole, e.g. a missing viewpoint) and a message for a person.
struct CHD_ORVO_EXPORT Orvo_text_error {
    int line = 0;
    std::string message;
};

// What a property's owner names. AUTO reads the owner as the text does ("." the holder, then a
// pin, an instance or a net of that name, then "INST.PIN"); a form built by a program (an
// importer, whose names may hold dots or name a pin and a net alike) says which it means.
enum class Orvo_text_owner_kind { AUTO, MODEL, PIN, INSTANCE, NET };

// A property as described: its owner (see each holder for what an owner names), name, typed
// value and fixed flag.
struct CHD_ORVO_EXPORT Orvo_text_prop {
    int line = 0;
    std::string owner;  // "." for the holding object itself
    Orvo_text_owner_kind owner_kind = Orvo_text_owner_kind::AUTO;
    std::string name;
    long type_code = ORVO_TEXT_STRING;
    std::string text;  // string kinds
    long int_value = 0;
    double real_value = 0.0;
    bool fixed = false;
};

enum class Orvo_text_model_kind {
    VALID,      // a valid model that is not a model
    MODEL,      // a model without a hierarchy of its own
    SCHEMATIC,  // a hierarchical model: instances and nets
    PRIMITIVE,  // a primitive model, used by primitive instances
};

// "valid", "model", "schematic" or "primitive".
CHD_ORVO_EXPORT char const* orvo_text_model_kind_name(Orvo_text_model_kind kind);

struct CHD_ORVO_EXPORT Orvo_text_pin {
    int line = 0;
    std::string name;
};

enum class Orvo_text_inst_kind {
    BY_REF,     // instance by reference of a part, through one of its interfaces
    MODEL,      // hierarchical instance bound directly to a model
    PRIMITIVE,  // primitive instance of a primitive model
};

struct CHD_ORVO_EXPORT Orvo_text_inst {
    int line = 0;
    std::string name;
    Orvo_text_inst_kind kind = Orvo_text_inst_kind::BY_REF;
    std::string target;          // the part (BY_REF) or the model (MODEL, PRIMITIVE)
    std::string interface_name;  // BY_REF: the chosen interface; filled with the default
    bool check_context = false;  // the instance's requirement-context check answers true
    std::string internal_name;   // its internal name; empty: the same as the name
};

// One connection of a net: a pin of an instance of the same model, or (inst empty) a pin of the
// model itself.
struct CHD_ORVO_EXPORT Orvo_text_conn {
    std::string inst;
    std::string pin;
};

struct CHD_ORVO_EXPORT Orvo_text_net {
    int line = 0;
    std::string name;
    std::vector<Orvo_text_conn> conns;
};

// A model. Property owners: "." the model, or the name of one of its pins, instances or nets, or
// "INST.PIN" for a pin of one of its instances.
struct CHD_ORVO_EXPORT Orvo_text_model {
    int line = 0;
    std::string name;
    Orvo_text_model_kind kind = Orvo_text_model_kind::SCHEMATIC;
    std::vector<Orvo_text_pin> pins;
    std::vector<Orvo_text_inst> insts;  // schematic only
    std::vector<Orvo_text_net> nets;    // schematic only
    std::vector<Orvo_text_prop> props;
};

// A model entry of a part interface: the model and the type the entry records (by default the
// model's own kind).
struct CHD_ORVO_EXPORT Orvo_text_entry {
    int line = 0;
    std::string model;
    Orvo_text_model_kind type = Orvo_text_model_kind::SCHEMATIC;
    bool type_given = false;
};

struct CHD_ORVO_EXPORT Orvo_text_interface {
    int line = 0;
    std::string name;
    std::vector<Orvo_text_entry> entries;
    std::string superseded_by;       // interface name, empty when none
    std::string superseded_by_part;  // part of that interface; filled with this part when omitted
    int superseded_by_line = 0;
    bool implicit = false;  // made for a part that declares no interface
};

// A part. Property owners: "." the part, or the name of one of its pins.
struct CHD_ORVO_EXPORT Orvo_text_part {
    int line = 0;
    std::string name;
    std::vector<Orvo_text_pin> pins;
    std::vector<Orvo_text_interface> interfaces;  // never empty after a successful parse
    std::string symbol;                           // empty when none
    std::vector<Orvo_text_prop> props;
};

struct CHD_ORVO_EXPORT Orvo_text_symbol {
    int line = 0;
    std::string name;
};

// An annotation: a property of a back-annotation manager for the object at `prop.owner`, a full
// object path such as "/I1/I2/N$3" ("/" alone for the root).
struct CHD_ORVO_EXPORT Orvo_text_ba_mgr {
    int line = 0;
    std::string name;
    std::string file;      // the location of its file, empty when not given
    bool attached = true;  // attached to the viewpoint at load, in description order
    std::vector<Orvo_text_prop> annots;
};

struct CHD_ORVO_EXPORT Orvo_text_name_list_entry {
    int line = 0;
    std::string name;
};

// The viewpoint. Property owners are not used here ("." throughout).
struct CHD_ORVO_EXPORT Orvo_text_viewpoint {
    int line = 0;
    std::string name;
    std::string top;
    std::vector<Orvo_text_prop> primitive_props;
    std::vector<Orvo_text_prop> primitive_exceptions;
    std::vector<Orvo_text_prop> params;
    std::vector<Orvo_text_name_list_entry> conn_sensitive;
    std::vector<Orvo_text_name_list_entry> sld;
};

// A whole description, in description order.
struct CHD_ORVO_EXPORT Orvo_design_desc {
    std::vector<Orvo_text_model> models;
    std::vector<Orvo_text_part> parts;
    std::vector<Orvo_text_symbol> symbols;
    std::vector<Orvo_text_ba_mgr> ba_mgrs;
    bool has_viewpoint = false;
    Orvo_text_viewpoint viewpoint;

    Orvo_text_model const* find_model(std::string const& name) const;
    Orvo_text_part const* find_part(std::string const& name) const;
    Orvo_text_symbol const* find_symbol(std::string const& name) const;
};

class CHD_ORVO_EXPORT Orvo_design_text {
  public:
    // Reads `text` into `desc` and checks it. Returns true when there is no error; otherwise
    // `errors` holds every error found, ordered by line, and `desc` must not be built. `desc` and
    // `errors` are cleared first. Never throws on any input.
    static bool parse(std::string const& text, Orvo_design_desc& desc,
                      std::vector<Orvo_text_error>& errors);

    // One error as a person reads it: "line 12: unknown part \"NAND3\"".
    static std::string format_error(Orvo_text_error const& error);

    // Parses text and builds it with the default builder options (orvo_builder.h): the
    // description's viewpoint, or the null reference with every error in status (each as
    // ORVO_TEXT_ERROR with its line, in line order) and nothing built. A description without a
    // viewpoint is an error here.
    static Orvo_design_viewpoint__Ref load(std::string const& text, Core_status& status);
    // The same for the text of the file at path (ORVO_TEXT_FILE_ERROR when it cannot be read).
    static Orvo_design_viewpoint__Ref load_file(std::string const& path, Core_status& status);
};
