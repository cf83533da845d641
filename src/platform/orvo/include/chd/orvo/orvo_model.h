// Models, parts, symbols and the design objects inside models.
//
// Persistent classes (all `Pelk_idable`, stored by path in the current object store session):
//   Orvo_valid_model      a model a design may use (for instance by primitives) that is not a
//                         model of its own: no hierarchy, only pins and properties;
//   Orvo_model            a model (derives from the valid model), without a hierarchy of its own;
//   Orvo_schematic        a hierarchical model: instances and nets (derives from the model);
//   Orvo_primitive_model  the model of primitive instances (a valid model, not a model);
//   Orvo_part             pins, part interfaces with model entries, an optional symbol;
//   Orvo_symbol           a symbol object, type "qel_symbol".
// Design objects (`Orvo_design_object`, transient `Pelk_do` objects owned by their model):
// instances by reference of a part (`Orvo_inst_by_ref`), instances bound directly to a model
// (`Orvo_model_inst`), primitive instances (`Orvo_prim_inst`) and nets (`Orvo_net`). Every
// design object, model, part and pin has a property list with fixed flags.
//
// Ownership: a schematic owns its instances and nets through counted references (the design tree
// holds counts too, so an object stays readable while a cursor designates it). Instances hold
// counts on the parts and models they use; part interfaces name their superseding interface by
// part and interface name, resolved at each call, so reloading a part never leaves a dangling
// interface pointer. Models, parts and symbols store their whole state with write_content /
// read_content; references to other stored objects are written as paths and opened through
// the object store on reading.
#ifndef ORVO_ORVO_MODEL_H
#define ORVO_ORVO_MODEL_H

#include "chd/orvo/orvo_export.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/core/core_uuid.h"
#include "chd/orvo/orvo_fwd.h"
#include "chd/orvo/orvo_globals.h"
#include "chd/orvo/orvo_prop.h"
#include "chd/pelk/pelk_do.h"
#include "chd/pelk/pelk_store.h"
#include "chd/pelk/pelk_type.h"

// Type records of the layer.
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_valid_model__Pelk_type_rep;      // "orvo_valid_model"
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_model__Pelk_type_rep;            // "orvo_model" : valid model
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_schematic__Pelk_type_rep;        // "orvo_schematic" : model
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_primitive_model__Pelk_type_rep;  // "orvo_primitive_model" : valid
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_part__Pelk_type_rep;             // "orvo_part"
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_symbol__Pelk_type_rep;           // "qel_symbol"
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_design_object__Pelk_type_rep;    // "orvo_design_object" : pelk_do
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_inst__Pelk_type_rep;             // "orvo_inst"
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_inst_by_ref__Pelk_type_rep;      // "orvo_inst_by_ref" : inst
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_model_inst__Pelk_type_rep;       // "orvo_model_inst" : inst
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_prim_inst__Pelk_type_rep;        // "orvo_prim_inst" : inst
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_net__Pelk_type_rep;              // "orvo_net" : design object
extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_none__Pelk_type_rep;             // "orvo_none": derives from none

// A number identifying a design object or pin within the process (never 0 for a real one).
CHD_ORVO_EXPORT long orvo_next_dwid();

// Pins of a model, a part or an instance: names in order, each with a property list and a dwid.
class CHD_ORVO_EXPORT Orvo_pin_list {
  public:
    // Every change of the names counts as an edit of the design (Orvo::design_edits): a pin's
    // path leads to it only while its instance has it. A moved-from list is empty.
    Orvo_pin_list() = default;
    Orvo_pin_list(Orvo_pin_list const&) = default;
    Orvo_pin_list(Orvo_pin_list&& other) noexcept
        : pins_(std::move(other.pins_)), index_(std::move(other.index_)) {
        other.clear();
    }
    Orvo_pin_list& operator=(Orvo_pin_list const& other) {
        Orvo::note_design_edit();
        pins_ = other.pins_;
        index_ = other.index_;
        return *this;
    }
    Orvo_pin_list& operator=(Orvo_pin_list&& other) noexcept {
        Orvo::note_design_edit();
        if (this != &other) {
            pins_ = std::move(other.pins_);
            index_ = std::move(other.index_);
            other.clear();
        }
        return *this;
    }
    ~Orvo_pin_list() = default;

    long count() const { return static_cast<long>(pins_.size()); }
    // Pin i's name into buf (cleared first); false and "" when i is out of range.
    bool get_name(Core_sbuf& buf, long i) const;
    Core_rstr name(long i) const;                // "" when out of range
    long index_of(Core_rstr const& name) const;  // -1 when absent; constant time for long lists
    // Adds a pin; answers its index, or -1 when the name is empty, holds a '/'
    // (no path could name the pin) or is taken.
    long add(Core_rstr const& name);
    Orvo_prop_list* prop_list(long i);  // null when out of range
    Orvo_prop_list const* prop_list(long i) const;
    long dwid(long i) const;  // 0 when out of range
    // Makes the names those of other, keeping the property list of every pin whose name stays.
    void take_names_of(Orvo_pin_list const& other);
    void clear() {
        Orvo::note_design_edit();
        pins_.clear();
        index_.clear();
    }

    void write(Core_btagstream& out) const;
    // Reads pins written by write; a name add would refuse (empty, with a '/',
    // a second one of a name) is damage: false with ORVO_BAD_NAME or
    // ORVO_DUPLICATE_NAME pushed, and the list unchanged.
    bool read(Core_btagstream& in, Core_status& status);

  private:
    struct Pin {
        std::string name;
        Orvo_prop_list props;
        long dwid = 0;
    };
    // Lists of at most SMALL pins are scanned; longer ones keep an index by name.
    static constexpr std::size_t SMALL = 16;
    void reindex();
    std::vector<Pin> pins_;
    std::unordered_map<std::string, long> index_;  // name -> position; empty while SMALL
};

// --- design objects -------------------------------------------------------

class CHD_ORVO_EXPORT Orvo_design_object : public Pelk_do {
  public:
    Pelk_type_rep const* type() const override { return &Orvo_design_object__Pelk_type_rep; }
    Core_rstr obj_name() const { return Core_rstr(name_); }
    // The internal name: the one given with set_int_name, else the name.
    Core_rstr int_name() const { return Core_rstr(int_name_.empty() ? name_ : int_name_); }
    void set_int_name(Core_rstr const& name) { int_name_ = name.to_string(); }
    long dwid() const { return dwid_; }
    Orvo_prop_list& prop_list() { return props_; }
    Orvo_prop_list const& prop_list() const { return props_; }

  protected:
    explicit Orvo_design_object(Core_rstr const& name);

  private:
    friend class Orvo_schematic;
    std::string name_;
    std::string int_name_;
    long dwid_;
    Orvo_prop_list props_;
};

// An instance: pins (with their property lists) and the requirement-context flag.
class CHD_ORVO_EXPORT Orvo_inst : public Orvo_design_object {
  public:
    Pelk_type_rep const* type() const override { return &Orvo_inst__Pelk_type_rep; }
    Orvo_pin_list& pins() { return pins_; }
    Orvo_pin_list const& pins() const { return pins_; }
    bool check_context() const { return check_context_; }
    void set_check_context(bool on) { check_context_ = on; }

    // The binding the design tree gives this instance: a model deriving from the model type
    // makes a hierarchical position bound to it (bound_model set, hierarchical true); a leaf
    // instance by reference answers hierarchical false and leaf true; anything else neither.
    struct Binding {
        Orvo_valid_model__Ref model;
        bool hierarchical = false;
        bool leaf = false;
    };
    virtual Binding binding() const = 0;

  protected:
    explicit Orvo_inst(Core_rstr const& name) : Orvo_design_object(name) {}
    Orvo_pin_list pins_;

  private:
    bool check_context_ = false;
};

// An instance by reference of a part, through one of its interfaces.
class CHD_ORVO_EXPORT Orvo_inst_by_ref : public Orvo_inst {
  public:
    Orvo_inst_by_ref(Core_rstr const& name, Orvo_part__Ref const& part, long interface_index);
    Pelk_type_rep const* type() const override { return &Orvo_inst_by_ref__Pelk_type_rep; }
    Orvo_part__Ref const& part() const { return part_; }
    long interface_index() const { return interface_index_; }
    // The interface of the part this instance uses (null when the part no longer has it).
    Orvo_part_interface const* part_interface() const;
    // Hierarchical when the interface in force (the superseding interface) has a model entry
    // whose type derives from the model type: bound to the first such entry's model.
    Binding binding() const override;
    // Takes the pin names of the part again (after the part was reloaded).
    void sync_pins();

  private:
    Orvo_part__Ref part_;
    long interface_index_;
};

// A hierarchical instance bound directly to a model.
class CHD_ORVO_EXPORT Orvo_model_inst : public Orvo_inst {
  public:
    Orvo_model_inst(Core_rstr const& name, Orvo_valid_model__Ref const& model);
    Pelk_type_rep const* type() const override { return &Orvo_model_inst__Pelk_type_rep; }
    Orvo_valid_model__Ref const& model() const { return model_; }
    Binding binding() const override;
    void sync_pins();

  private:
    Orvo_valid_model__Ref model_;
};

// A primitive instance of a (primitive) model; its pins are the model's.
class CHD_ORVO_EXPORT Orvo_prim_inst : public Orvo_inst {
  public:
    Orvo_prim_inst(Core_rstr const& name, Orvo_valid_model__Ref const& model);
    Pelk_type_rep const* type() const override { return &Orvo_prim_inst__Pelk_type_rep; }
    Orvo_valid_model__Ref const& model() const { return model_; }
    Binding binding() const override;
    void sync_pins();

  private:
    Orvo_valid_model__Ref model_;
};

// A net: its connections are pins of instances of the same schematic or of the schematic itself.
class CHD_ORVO_EXPORT Orvo_net : public Orvo_design_object {
  public:
    explicit Orvo_net(Core_rstr const& name) : Orvo_design_object(name) {}
    Pelk_type_rep const* type() const override { return &Orvo_net__Pelk_type_rep; }
    struct Conn {
        std::string inst;  // "" for a pin of the schematic itself
        std::string pin;
    };
    std::vector<Conn> const& conns() const { return conns_; }
    void connect(Core_rstr const& inst, Core_rstr const& pin);

  private:
    std::vector<Conn> conns_;
};

// --- models ---------------------------------------------------------------

class CHD_ORVO_EXPORT Orvo_valid_model : public Pelk_idable {
  public:
    // A model at path in the current store session.
    explicit Orvo_valid_model(Core_rstr const& path) : Pelk_idable(path) {}
    Orvo_valid_model(Core_rstr const& path, Pelk_store* store) : Pelk_idable(path, store) {}
    Pelk_type_rep const* type() const override { return &Orvo_valid_model__Pelk_type_rep; }
    Orvo_pin_list& pins() { return pins_; }
    Orvo_pin_list const& pins() const { return pins_; }
    Orvo_prop_list& prop_list() { return props_; }
    Orvo_prop_list const& prop_list() const { return props_; }

    // Generated names (I$<k>, N$<bit>) of this version that name the same object as in an
    // earlier version stored under another uid: per earlier uid, its names, sorted. A new
    // content under a new uid would otherwise leave no way to tell which of them kept their
    // object. Stored with a schematic's content (after its nets, only when there are any).
    struct Kept_names {
        Core_uuid from;
        std::vector<std::string> names;  // sorted
    };
    std::vector<Kept_names> const& kept_names() const { return kept_; }
    void set_kept_names(std::vector<Kept_names> kept) { kept_ = std::move(kept); }
    // Whether name, generated in the version of uid from, names the same object here.
    bool keeps_name(Core_uuid const& from, Core_rstr const& name) const;

    void write_content(Core_btagstream& out) const override;
    bool read_content(Core_btagstream& in, Core_status& status) override;

  protected:
    std::vector<Kept_names> kept_;

  private:
    Orvo_pin_list pins_;
    Orvo_prop_list props_;
};

class CHD_ORVO_EXPORT Orvo_model : public Orvo_valid_model {
  public:
    explicit Orvo_model(Core_rstr const& path) : Orvo_valid_model(path) {}
    Orvo_model(Core_rstr const& path, Pelk_store* store) : Orvo_valid_model(path, store) {}
    Pelk_type_rep const* type() const override { return &Orvo_model__Pelk_type_rep; }
};

class CHD_ORVO_EXPORT Orvo_primitive_model : public Orvo_valid_model {
  public:
    explicit Orvo_primitive_model(Core_rstr const& path) : Orvo_valid_model(path) {}
    Orvo_primitive_model(Core_rstr const& path, Pelk_store* store)
        : Orvo_valid_model(path, store) {}
    Pelk_type_rep const* type() const override { return &Orvo_primitive_model__Pelk_type_rep; }
};

class CHD_ORVO_EXPORT Orvo_schematic : public Orvo_model {
  public:
    explicit Orvo_schematic(Core_rstr const& path) : Orvo_model(path) {}
    Orvo_schematic(Core_rstr const& path, Pelk_store* store) : Orvo_model(path, store) {}
    Pelk_type_rep const* type() const override { return &Orvo_schematic__Pelk_type_rep; }

    std::vector<Orvo_inst__Ref> const& insts() const { return insts_; }
    std::vector<Orvo_net__Ref> const& nets() const { return nets_; }
    // By name, in constant time (instances and nets share one name index).
    Orvo_inst__Ref find_inst(Core_rstr const& name) const;  // null when absent
    Orvo_net__Ref find_net(Core_rstr const& name) const;

    // Construction. Each answers the new object, or the null reference with a code pushed:
    // ORVO_DUPLICATE_NAME when the name is empty or taken by an instance or net of this
    // schematic, ORVO_BAD_NAME when it holds a '/' (no path could name the object),
    // ORVO_NULL_MODEL for a null part or model, ORVO_BAD_ARGUMENT for an interface index the
    // part does not have. Each costs constant time, whatever the schematic's size.
    Orvo_inst_by_ref__Ref add_inst_by_ref(Core_rstr const& name, Orvo_part__Ref const& part,
                                          long interface_index, Core_status& status);
    Orvo_model_inst__Ref add_model_inst(Core_rstr const& name, Orvo_valid_model__Ref const& model,
                                        Core_status& status);
    Orvo_prim_inst__Ref add_prim_inst(Core_rstr const& name, Orvo_valid_model__Ref const& model,
                                      Core_status& status);
    Orvo_net__Ref add_net(Core_rstr const& name, Core_status& status);
    // Removes the instance or net of that name; false when there is none.
    bool remove_object(Core_rstr const& name);

    void write_content(Core_btagstream& out) const override;
    // Stored content is outside input: instances and nets whose names add would refuse
    // (empty, with a '/', taken), pins named so, and instances of this schematic itself
    // (directly, through a primitive instance or through other stored models: PELK_CYCLE)
    // make it unreadable (ORVO_BAD_CONTENT above the reason), leaving the schematic unchanged.
    bool read_content(Core_btagstream& in, Core_status& status) override;
    long reference_count() const override;
    Pelk_do__Ref referenced_object(long position) const override;

  private:
    bool name_taken(Core_rstr const& name) const;

    std::vector<Orvo_inst__Ref> insts_;
    std::vector<Orvo_net__Ref> nets_;
    // Every instance and net by name; the lists above hold the counts.
    std::unordered_map<std::string, Orvo_design_object*> names_;
};

// --- parts ----------------------------------------------------------------

// A model entry of a part interface: the model and the type the entry records.
class CHD_ORVO_EXPORT Orvo_model_entry {
  public:
    Orvo_model_entry() = default;
    Orvo_model_entry(Orvo_valid_model__Ref model, Pelk_type_rep const* type)
        : model_(std::move(model)), type_(type ? type : &Orvo_none__Pelk_type_rep) {}
    Orvo_valid_model__Ref const& model() const { return model_; }
    // The recorded type (never null; Orvo_none__Pelk_type_rep for an empty entry).
    Pelk_type_rep const* type() const { return type_; }
    Pelk_type_rep const* model_type() const { return type_; }

  private:
    Orvo_valid_model__Ref model_;
    Pelk_type_rep const* type_ = &Orvo_none__Pelk_type_rep;
};

class CHD_ORVO_EXPORT Orvo_part_interface {
  public:
    Orvo_part_interface(Orvo_part* part, Core_rstr const& name)
        : part_(part), name_(name.to_string()) {}
    Core_rstr name() const { return Core_rstr(name_); }
    // The part this interface belongs to (a reference to it; null once the part let it go).
    Orvo_part__Ref part() const;
    long model_entry_count() const { return static_cast<long>(entries_.size()); }
    // Entry j; an empty entry (null model, type Orvo_none__Pelk_type_rep) when out of range.
    Orvo_model_entry const& model_entry(long j) const;
    void add_model_entry(Orvo_valid_model__Ref const& model, Pelk_type_rep const* type);
    void add_model_entry(Orvo_valid_model__Ref const& model);  // the model's own type

    // The interface in force for instances of this one: following the chain of superseding
    // interfaces to its end (this interface when none is named). Null when a named superseding
    // interface cannot be found, or the chain runs in a circle or through more than
    // MAX_SUPERSEDING interfaces after this one (an instance of it then binds to nothing).
    Orvo_part_interface const* superseding_interface() const;
    // The same, saying why there is none: ORVO_CHAIN_TOO_LONG (name, MAX_SUPERSEDING) for a
    // chain that runs in a circle or too long, ORVO_BAD_ARGUMENT for a missing interface.
    Orvo_part_interface const* superseding_interface(Core_status& status) const;
    static constexpr int MAX_SUPERSEDING = 64;
    // Names the interface that supersedes this one (a null part: none).
    void set_superseding(Orvo_part__Ref const& part, Core_rstr const& interface_name);
    Orvo_part__Ref superseding_part() const;  // null when none is named
    Core_rstr superseding_name() const { return Core_rstr(sup_name_); }

  private:
    friend class Orvo_part;
    Orvo_part* part_;
    std::string name_;
    std::vector<Orvo_model_entry> entries_;
    Orvo_part const* sup_target() const { return self_sup_ ? part_ : sup_part_.get(); }

    Orvo_part__Ref sup_part_;  // null when none, or when the part names itself (self_sup_)
    std::string sup_name_;
    bool self_sup_ = false;
};

class CHD_ORVO_EXPORT Orvo_part : public Pelk_idable {
  public:
    explicit Orvo_part(Core_rstr const& path) : Pelk_idable(path) {}
    Orvo_part(Core_rstr const& path, Pelk_store* store) : Pelk_idable(path, store) {}
    ~Orvo_part() override;
    Pelk_type_rep const* type() const override { return &Orvo_part__Pelk_type_rep; }

    Orvo_pin_list& pins() { return pins_; }
    Orvo_pin_list const& pins() const { return pins_; }
    Orvo_prop_list& prop_list() { return props_; }
    Orvo_prop_list const& prop_list() const { return props_; }

    long interface_count() const { return static_cast<long>(interfaces_.size()); }
    Orvo_part_interface* interface_at(long i) const;  // null when out of range
    Orvo_part_interface* find_interface(Core_rstr const& name) const;
    long interface_index(Core_rstr const& name) const;  // -1 when absent
    // Adds an interface; null when the name is empty or taken.
    Orvo_part_interface* add_interface(Core_rstr const& name);

    Orvo_symbol__Ref const& symbol() const { return symbol_; }
    void set_symbol(Orvo_symbol__Ref const& symbol) { symbol_ = symbol; }

    void write_content(Core_btagstream& out) const override;
    bool read_content(Core_btagstream& in, Core_status& status) override;
    long reference_count() const override;
    Pelk_do__Ref referenced_object(long position) const override;

  private:
    void clear_interfaces();

    Orvo_pin_list pins_;
    Orvo_prop_list props_;
    std::vector<Orvo_part_interface*> interfaces_;  // owned
    Orvo_symbol__Ref symbol_;
};

class CHD_ORVO_EXPORT Orvo_symbol : public Pelk_idable {
  public:
    explicit Orvo_symbol(Core_rstr const& path) : Pelk_idable(path) {}
    Orvo_symbol(Core_rstr const& path, Pelk_store* store) : Pelk_idable(path, store) {}
    Pelk_type_rep const* type() const override { return &Orvo_symbol__Pelk_type_rep; }
    Orvo_prop_list& prop_list() { return props_; }
    void write_content(Core_btagstream& out) const override;
    bool read_content(Core_btagstream& in, Core_status& status) override;

  private:
    Orvo_prop_list props_;
};

// Stores the content of donor (as its write_content gives it) as a new stored version of the
// object at target's path, as another tool saving its copy of the model would; target in memory
// is not touched. Failures: the object store's codes; the answer is the new version (nil then).
CHD_ORVO_EXPORT Core_uuid orvo_store_version_from(Pelk_do const& target, Pelk_do const& donor, Core_status& status);

#endif
