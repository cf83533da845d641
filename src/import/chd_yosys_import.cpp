// Yosys JSON netlists into the design description form, then into design objects.

#include "chd/chd_import/chd_yosys_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chd/pelk/pelk_codes.h"
#include "chd/pelk/pelk_store.h"
#include "chd_import_internal.h"

namespace {

using Json = nlohmann::ordered_json;

// --- reading the JSON ------------------------------------------------------------------------

// The keys of one object, to refuse a key given twice. Most objects have a few keys: those
// are compared in a short list; a large object moves them into a hash set.
class Key_set {
  public:
    void clear() {
        small_.clear();
        if (!big_.empty())
            std::unordered_set<std::string>().swap(big_);
    }
    bool insert(std::string const& key) {
        if (big_.empty()) {
            for (std::string const& k : small_) {
                if (k == key)
                    return false;
            }
            if (small_.size() < 16) {
                small_.push_back(key);
                return true;
            }
            for (std::string& k : small_) big_.insert(std::move(k));
            small_.clear();
        }
        return big_.insert(key).second;
    }

  private:
    std::vector<std::string> small_;
    std::unordered_set<std::string> big_;
};

// What a module holds in numbers: its cells and its net names. The reader hands each of them
// over as soon as it is read, so that a module of millions of cells is never a document.
class Item_sink {
  public:
    virtual ~Item_sink() = default;
    virtual void cell(std::string const& module, std::string const& name, Json&& value) = 0;
    virtual void netname(std::string const& module, std::string const& name, Json&& value) = 0;
};

// Builds the document from the parser's events, keeping key order, and refuses an object that
// names a key twice (the parser alone would keep the last one without a word). A parse error
// keeps its byte offset. The cells and net names of each module go to the sink one by one and
// are left out of the document (their objects stay, empty).
class Dom_builder : public nlohmann::json_sax<Json> {
  public:
    explicit Dom_builder(Item_sink& sink) : sink_(sink) {}

    // The finished tree. While parsing runs, stack_ holds pointers into it, so the root must stay
    // where it is until the last container is closed.
    Json root;
    bool failed = false;
    std::size_t error_offset = 0;
    std::string error_reason;
    std::string duplicate_key;  // set when the failure is a repeated key
    std::string duplicate_place;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, string_t const&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (!frames_[depth_ - 1].keys.insert(k)) {
            failed = true;
            duplicate_key = k;
            duplicate_place = place();
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t position, std::string const&,
                     nlohmann::detail::exception const& ex) override {
        failed = true;
        // The parser counts the characters it read; the offset is that of the last one.
        error_offset = position > 0 ? position - 1 : 0;
        error_reason = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." ->
        // "line 1, column 2: ...".
        std::size_t at = error_reason.find(" at line ");
        if (at != std::string::npos)
            error_reason = error_reason.substr(at + 4);
        else if (error_reason.rfind("[json.exception.", 0) == 0 &&
                 error_reason.find("] ") != std::string::npos)
            error_reason = error_reason.substr(error_reason.find("] ") + 2);
        return false;
    }

  private:
    // One open container. Frames are reused, so that their strings and key lists keep what
    // they allocated for the next container at the same depth.
    struct Frame {
        Json* value = nullptr;
        std::string label;  // its key in the enclosing object, or its index in the array
        Key_set keys;
    };

    // Where the value about to be placed goes: 1 a cell, 2 a net name, 0 the document.
    int item_kind() const {
        if (depth_ != 4 || capture_depth_ != 0)
            return 0;
        if (!frames_[0].value->is_object() || frames_[1].label != "modules" ||
            !frames_[1].value->is_object() || !frames_[2].value->is_object() ||
            !frames_[3].value->is_object())
            return 0;
        return frames_[3].label == "cells" ? 1 : frames_[3].label == "netnames" ? 2 : 0;
    }
    void hand_over(int kind, Json&& v) {
        if (kind == 1)
            sink_.cell(frames_[2].label, item_name_, std::move(v));
        else
            sink_.netname(frames_[2].label, item_name_, std::move(v));
    }
    // Places v in the open container (or as the root); answers where it lives.
    Json* place_value(Json&& v) {
        if (depth_ == 0) {
            root = std::move(v);
            return &root;
        }
        Json* top = frames_[depth_ - 1].value;
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        // Keys were checked for repeats already: append without the map's linear search.
        auto& items = static_cast<std::vector<std::pair<std::string const, Json>>&>(
            top->get_ref<Json::object_t&>());
        items.emplace_back(key_, std::move(v));
        return &items.back().second;
    }
    bool put(Json&& v) {
        if (int kind = item_kind()) {
            item_name_ = key_;
            hand_over(kind, std::move(v));
        } else {
            place_value(std::move(v));
        }
        return true;
    }
    bool open(Json&& v) {
        if (depth_ == frames_.size())
            frames_.emplace_back();
        Frame& f = frames_[depth_];
        if (depth_ == 0)
            f.label.clear();
        else if (frames_[depth_ - 1].value->is_array())
            f.label = std::to_string(frames_[depth_ - 1].value->size());
        else
            f.label = key_;
        Json* p;
        if (int kind = item_kind()) {
            // A cell or a net name: read apart, handed over when it closes.
            item_name_ = key_;
            item_ = std::move(v);
            capture_kind_ = kind;
            capture_depth_ = depth_ + 1;
            p = &item_;
        } else {
            p = place_value(std::move(v));
        }
        f.value = p;
        f.keys.clear();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (capture_depth_ != 0 && depth_ + 1 == capture_depth_) {
            capture_depth_ = 0;
            hand_over(capture_kind_, std::move(item_));
            item_ = Json();
        }
        return true;
    }
    std::string place() const {
        std::string s;
        for (std::size_t i = 1; i < depth_; ++i) s += (i > 1 ? "/" : "") + frames_[i].label;
        return s.empty() ? "the document" : s;
    }

    Item_sink& sink_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    std::string key_;
    Json item_;               // the cell or net name being read
    std::string item_name_;
    int capture_kind_ = 0;
    std::size_t capture_depth_ = 0;  // the depth of item_'s frame, 0 when none is read
};

// --- the netlist's pieces --------------------------------------------------------------------

struct Bad {
    uint32_t code;
    std::string a, b;
    // False when the code stands alone; convert then pushes only the code and leaves a and b out.
    bool two = true;
};

// A failure thrown inside the conversion and turned into a status at its edge.
[[noreturn]] void fail(uint32_t code, std::string a, std::string b) {
    throw Bad{code, std::move(a), std::move(b), true};
}
[[noreturn]] void bad(std::string const& place, std::string const& what) {
    fail(CHD_IMPORT_BAD_NETLIST, place, what);
}

std::string in_quotes(std::string const& s) {
    return "\"" + s + "\"";
}

// Names of the design may hold anything but a NUL and the path separator.
std::string design_name(std::string const& raw, std::string const& place) {
    // Replacing '/' can make two raw names equal: "a/b" and "a_b" both give "a_b". The callers
    // therefore look for duplicates among the results of this function, not among the JSON keys,
    // which are unique already.
    if (raw.empty())
        bad(place, "an empty name");
    if (raw.find('\0') != std::string::npos)
        bad(place, "a name holds a NUL character");
    std::string s = raw;
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

long get_long(Json const& v, std::string const& place, char const* what) {
    // Must come before the is_number_integer test, which also accepts unsigned values: a number
    // above the largest long would otherwise be converted without the range check.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<long>::max()))
            bad(place, std::string(what) + " is out of range");
        return static_cast<long>(v.get<uint64_t>());
    }
    if (v.is_number_integer())
        return v.get<long>();
    // Yosys writes some integers as bit strings.
    if (v.is_string()) {
        std::string const& s = v.get_ref<std::string const&>();
        // Leading zeros do not count towards the width, so a 32-character string ending in "101"
        // gives 5. No sign is read from the top bit. More than 63 digits after the leading zeros
        // would not fit a signed 64-bit value, and such a string falls through to the error, as
        // does an empty one.
        if (!s.empty() && s.find_first_not_of("01") == std::string::npos) {
            std::size_t first_one = s.find('1');
            if (first_one == std::string::npos)
                return 0;
            if (s.size() - first_one <= 63)
                return std::stol(s.substr(first_one), nullptr, 2);
        }
    }
    bad(place, std::string(what) + " is not an integer");
}

// Answers null for a missing key, which lets callers tell absent from present but wrong. The
// pointer leads into the document itself, so it lives as long as the document does.
Json const* member(Json const& obj, char const* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Json const& object_member(Json const& obj, char const* key, std::string const& place) {
    // Static because callers keep the reference, and emit_module even stores its address in a net.
    // A missing member thus reads as an object without entries, while one that is present with
    // another type, null included, is an error.
    static Json const empty = Json::object();
    Json const* m = member(obj, key);
    if (!m)
        return empty;
    if (!m->is_object())
        bad(place, std::string("\"") + key + "\" is not an object");
    return *m;
}

bool truthy(Json const& v) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v != 0;
    // A bit string counts as set when it has at least one '1' and nothing but 0 and 1: "0001" is
    // true, while "0000", "1x" and ordinary text are false. Null, lists and objects are false as
    // well.
    if (v.is_string()) {
        std::string const& s = v.get_ref<std::string const&>();
        return s.find('1') != std::string::npos && s.find_first_not_of("01") == std::string::npos;
    }
    return false;
}

// A value as a property, decoded as Yosys writes parameters and attributes.
void decode_value(Json const& v, Orvo_text_prop& p, std::string const& place) {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<long>::max())) {
        p.type_code = ORVO_TEXT_STRING;  // wider than a property's integer: its digits
        p.text = std::to_string(v.get<uint64_t>());
        return;
    }
    // get_long cannot fail on range here, since the oversized unsigned values were turned into
    // text just above.
    if (v.is_number_unsigned() || v.is_number_integer()) {
        p.type_code = ORVO_TEXT_INTEGER;
        p.int_value = get_long(v, place, "the value");
        return;
    }
    if (v.is_number_float()) {
        if (!std::isfinite(v.get<double>()))
            bad(place, "the value is not a finite number");
        p.type_code = ORVO_TEXT_REAL;
        p.real_value = v.get<double>();
        return;
    }
    if (v.is_boolean()) {
        p.type_code = ORVO_TEXT_INTEGER;
        p.int_value = v.get<bool>() ? 1 : 0;
        return;
    }
    // Null, lists and objects end here; there is no property type for them.
    if (!v.is_string())
        bad(place, "the value is neither a number nor a string");
    std::string const& s = v.get_ref<std::string const&>();
    if (s.find('\0') != std::string::npos)
        bad(place, "the value holds a NUL character");
    p.type_code = ORVO_TEXT_STRING;
    // The position of the first character that is not a bit; npos means the string holds nothing
    // but bits or is empty. The two cases below are told apart by it.
    std::size_t bits_end = s.find_first_not_of("01xz");
    if (bits_end == std::string::npos && !s.empty()) {
        // A bit string: an integer when it is fully defined and fits.
        std::size_t first_one = s.find('1');
        bool defined = s.find_first_of("xz") == std::string::npos;
        // "0101" becomes the integer 5 and "000" becomes 0. "1x0" is not fully defined and stays
        // text, as does a string with 64 or more digits from its first '1', which std::stol could
        // not hold.
        if (defined && (first_one == std::string::npos || s.size() - first_one <= 63)) {
            p.type_code = ORVO_TEXT_INTEGER;
            p.int_value =
                first_one == std::string::npos ? 0 : std::stol(s.substr(first_one), nullptr, 2);
            return;
        }
        p.text = s;
        return;
    }
    // Bits followed by spaces only: Yosys added one space to a string that would read as bits.
    if (bits_end != std::string::npos && s.find_first_not_of(' ', bits_end) == std::string::npos) {
        // Takes off exactly one space: "0101 " becomes the text "0101", and "0101" followed by two
        // spaces keeps one of them. The type stays a string, so the digits are not read as a
        // number.
        p.text = s.substr(0, s.size() - 1);
        return;
    }
    p.text = s;
}

// The pin or net name of bit j of a bus of the given shape.
std::string bit_name(std::string const& base, std::size_t width, long offset, bool upto,
                     std::size_t j) {
    // A single bit has a plain name only at offset 0. With offset 3, a one-bit bus "a" is called
    // "a[3]".
    if (width == 1 && offset == 0)
        return base;
    // For width 4 and offset 2, bit 0 is [2] and bit 3 is [5]. With upto the count runs the other
    // way: bit 0 is [5] and bit 3 is [2].
    long index = upto ? offset + static_cast<long>(width - 1 - j) : offset + static_cast<long>(j);
    return base + "[" + std::to_string(index) + "]";
}

// One bit of a connection: a bit number (>= 0) or a constant (-1 .. -4 for 0, 1, x, z).
long read_bit(Json const& v, std::string const& place) {
    // Constants are mapped to negative numbers so that they can share one map with the bit numbers
    // in emit_module, which turns them back into names through the index -bit - 1.
    if (v.is_string()) {
        std::string const& s = v.get_ref<std::string const&>();
        if (s == "0")
            return -1;
        if (s == "1")
            return -2;
        if (s == "x")
            return -3;
        if (s == "z")
            return -4;
        bad(place, "bit " + in_quotes(s) + " is neither a bit number nor a constant");
    }
    if (!v.is_number_integer() && !v.is_number_unsigned())
        bad(place, "a bit is neither a bit number nor a constant");
    long b = get_long(v, place, "a bit number");
    // A negative number from the file must not get through, or it would be taken for one of the
    // constants: -1 would read as constant 0.
    if (b < 0)
        bad(place, "a bit number is negative");
    return b;
}

std::vector<long> read_bits(Json const& v, std::string const& place) {
    if (!v.is_array())
        bad(place, "the bits are not a list");
    std::vector<long> bits;
    bits.reserve(v.size());
    // The order of the list is kept. Position j here is the j that bit_name, Port::pins and
    // Type_port::pin work with.
    for (Json const& b : v) bits.push_back(read_bit(b, place));
    return bits;
}

// A port of a module. bits and pins have the same length: pins[j] is the pin that sits on bit
// bits[j] inside the module. A port with no bits has no pins.
struct Port {
    std::string name;  // design name
    std::string direction;
    std::vector<long> bits;
    std::vector<std::string> pins;  // one pin name per bit
};

// The first fault of a cell or net name found while reading it, kept until the conversion
// reaches the step that would have found it: a netlist is refused for the fault the whole
// conversion meets first, and a fault in what no step looks at (a blackbox's cells, the
// attributes of a net name that gives a bit no name) is no fault.
using Fault = std::unique_ptr<Bad>;

void keep_first(Fault& fault, Bad const& b) {
    if (!fault)
        fault = std::make_unique<Bad>(b);
}

// One connection of a cell: a port (an index into the converter's port names) and its bits,
// a range of its module's bits.
struct Cell_conn {
    uint32_t port = 0;
    uint32_t count = 0;
    std::size_t first = 0;
};

struct Cell_faults {
    Fault read;                 // the cell itself: not an object, no type, its name
    Fault prim;                 // its connections and port directions, as a primitive's
    std::size_t prim_at = 0;    // ... found at connection k, or at direction k - connections
    Fault emit;                 // its connections' bits and its properties
    std::size_t emit_at = 0;    // ... found at connection k (the properties come after all)
};

struct Cell {
    std::string raw_name;
    uint32_t type = 0;  // an index into the converter's type names
    bool hidden = false;
    std::vector<Cell_conn> conns;
    std::vector<std::pair<uint32_t, uint8_t>> dirs;  // port, direction (index of DIRECTIONS)
    std::vector<Orvo_text_prop> props;               // parameters, then attributes; no owner
    std::unique_ptr<Cell_faults> faults;
};

struct Netname {
    std::string raw_name;
    bool hidden = false;
    bool upto = false;
    long offset = 0;
    uint32_t count = 0;
    std::size_t first = 0;             // its bits: a range of its module's bits
    std::vector<Orvo_text_prop> props;  // its attributes; no owner
    Fault fault;                        // the net name itself
    Fault props_fault;                  // its attributes, should they be taken
};

// What the reader handed over of one module.
struct Module_items {
    std::vector<Cell> cells;
    std::vector<Netname> netnames;
    std::vector<long> bits;  // the bits of every connection and net name, one after the other
};

char const* const DIRECTIONS[] = {"input", "output", "inout"};

struct Module {
    std::string raw_name;
    std::string model;  // design name of its model
    Json const* json = nullptr;
    bool blackbox = false;
    std::vector<Port> ports;
    std::unordered_map<std::string, std::size_t> port_index;  // by raw name
    Module_items items;
    // One entry per cell, not per distinct module: a module used twice stands here twice, and
    // summarise relies on that to count both instances.
    std::vector<std::size_t> uses;  // modules its cells instantiate (hierarchical cells)
    // Filled when converting.
    uint64_t local_nets = 0;
    uint64_t prim_cells = 0;
};

// A cell type that is not a module: its ports as the cells connect them.
struct Prim_type {
    std::string raw_name;
    std::string model;
    struct Type_port {
        std::string raw_name;
        std::string name;
        // For a type without a module, the widest connection that its cells make, and at least 1.
        // For a blackbox, the number of bits its port declares.
        std::size_t width = 1;
        // Empty when no cell names a direction; the pins then get no direction property.
        std::string direction;
        std::vector<std::string> pins;  // a blackbox's own pin names (its offsets honoured)

        std::string pin(std::size_t j) const {
            // Only a blackbox fills pins. For other types the name depends on the final width:
            // port A of width 1 is "A", but once some cell connects 4 bits, bit 0 is "A[0]" for
            // all cells. The widths must therefore be complete before the first call.
            if (j < pins.size())
                return pins[j];
            return width == 1 ? name : name + "[" + std::to_string(j) + "]";
        }
    };
    std::vector<Type_port> ports;
    std::unordered_map<std::string, std::size_t> port_index;
    std::size_t blackbox = SIZE_MAX;  // the module of a blackbox type
};

// Strings that millions of cells repeat (cell types, port names), each kept once.
class Name_pool {
  public:
    uint32_t id(std::string const& name) {
        auto it = ids_.find(name);
        if (it != ids_.end())
            return it->second;
        uint32_t id = static_cast<uint32_t>(names_.size());
        names_.push_back(name);
        ids_.emplace(name, id);
        return id;
    }
    std::string const& name(uint32_t id) const { return names_[id]; }

  private:
    std::deque<std::string> names_;
    std::unordered_map<std::string, uint32_t> ids_;
};

// Adds but stops at UINT64_MAX instead of wrapping round. Flattened counts double with each level
// that uses the next one twice, so a small file with some 64 levels can pass the range.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct Module_nets;
using Name_set = std::unordered_set<std::string_view>;

class Converter : public Item_sink {
  public:
    Converter(Chd_import_options const& options, Orvo_design_desc& desc,
              Chd_import_summary& summary)
        : options_(options), desc_(desc), summary_(summary) {}

    // The cells and net names of the module of that raw name, as the reader finds them.
    void cell(std::string const& module, std::string const& name, Json&& value) override;
    void netname(std::string const& module, std::string const& name, Json&& value) override;

    // Converts the document the reader left (without its cells and net names).
    void run(Json const& doc);

  private:
    void read_modules();
    bool read_cell_head(Cell& c, Json const& cj, std::string const& place);
    bool read_cell_conns(Cell& c, Module_items& items, Json const& conns,
                         std::string const& place);
    void read_cell_dirs(Cell& c, Json const& dirs, std::string const& place);
    void read_ports(Module& m);
    void read_cells(Module& m);
    std::size_t choose_top();
    void check_hierarchy();
    void collect_prim_types();
    void emit_prim_models();
    void emit_module(Module& m);
    void emit_model_head(Module const& m, Orvo_text_model& tm, std::string const& mplace);
    void name_nets(Module& m, Module_nets& nets, std::string const& mplace);
    void claim_names(Module const& m, Module_nets const& nets, Name_set& used,
                     std::vector<std::string>& inst_names, std::string const& mplace);
    Orvo_text_inst cell_inst(Cell const& c, Module const*& sub, Prim_type const*& prim) const;
    void emit_cell(Module& m, Cell& c, std::string const& inst, Orvo_text_model& tm,
                   Module_nets& nets, std::string const& mplace);
    void summarise(std::size_t top);
    void progress(char const* stage, long done, long total) const {
        if (options_.progress)
            options_.progress(stage, done, total);
    }

    Json const* doc_ = nullptr;
    Chd_import_options const& options_;
    Orvo_design_desc& desc_;
    Chd_import_summary& summary_;
    std::unordered_map<std::string, Module_items> read_;  // by module raw name, until converted
    Name_pool types_;                                     // cell types
    Name_pool ports_;                                     // port names of cells
    // Complete after read_modules and not resized afterwards. Other members hold indices into it,
    // and emit_module works out an index from an element's address.
    std::vector<Module> modules_;
    std::unordered_map<std::string, std::size_t> module_index_;  // by raw name
    std::vector<Prim_type> prims_;
    std::unordered_map<std::string, std::size_t> prim_index_;  // by raw type name
    // The names of modules and of cell types that are not modules share this set, because both
    // become models of the same design.
    std::set<std::string> model_names_;
};

void Converter::read_modules() {
    if (!doc_->is_object())
        bad("the document", "it is not a JSON object");
    Json const* mods = member(*doc_, "modules");
    if (!mods)
        bad("the document", "it has no \"modules\"");
    if (!mods->is_object())
        bad("the document", "\"modules\" is not an object");
    for (auto it = mods->begin(); it != mods->end(); ++it) {
        std::string place = "module " + in_quotes(it.key());
        if (!it.value().is_object())
            bad(place, "it is not an object");
        Module m;
        m.raw_name = it.key();
        m.model = design_name(it.key(), place);
        m.json = &it.value();
        auto items = read_.find(it.key());
        if (items != read_.end()) {
            m.items = std::move(items->second);
            read_.erase(items);
        }
        Json const& attrs = object_member(*m.json, "attributes", place);
        // Library cells: blackboxes, and whiteboxes (cells with a model of their behaviour).
        for (char const* key : {"blackbox", "whitebox", "lib_whitebox"}) {
            Json const* flag = member(attrs, key);
            m.blackbox = m.blackbox || (flag && truthy(*flag));
        }
        if (!model_names_.insert(m.model).second)
            fail(CHD_IMPORT_DUPLICATE, m.model, place + ": a second model of that name");
        module_index_[m.raw_name] = modules_.size();
        modules_.push_back(std::move(m));
    }
    for (Module& m : modules_) read_ports(m);
    for (Module& m : modules_) read_cells(m);
}

void Converter::read_ports(Module& m) {
    std::string mplace = "module " + in_quotes(m.raw_name);
    Json const& ports = object_member(*m.json, "ports", mplace);
    // Pins of all the module's ports share one name space. A two-bit port "a" gives "a[0]" and
    // "a[1]", so a separate one-bit port called "a[0]" is a duplicate.
    std::unordered_set<std::string> pin_names;
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        std::string place = mplace + ", port " + in_quotes(it.key());
        Json const& pj = it.value();
        if (!pj.is_object())
            bad(place, "it is not an object");
        Port p;
        p.name = design_name(it.key(), place);
        Json const* dir = member(pj, "direction");
        if (!dir || !dir->is_string())
            bad(place, "it has no direction");
        p.direction = dir->get<std::string>();
        if (p.direction != "input" && p.direction != "output" && p.direction != "inout")
            bad(place, "direction " + in_quotes(p.direction) + " is none of input, output, inout");
        Json const* bits = member(pj, "bits");
        if (!bits)
            bad(place, "it has no bits");
        p.bits = read_bits(*bits, place);
        // A port without offset and upto counts upwards from 0.
        long offset = 0;
        bool upto = false;
        if (Json const* o = member(pj, "offset"))
            offset = get_long(*o, place, "the offset");
        if (Json const* u = member(pj, "upto"))
            upto = get_long(*u, place, "upto") != 0;
        // The limit of 2 to the 40th either way leaves ample room, so adding a bit position to the
        // offset in bit_name cannot overflow.
        if (offset < -(1L << 40) || offset > (1L << 40))
            bad(place, "the offset is out of range");
        for (std::size_t j = 0; j < p.bits.size(); ++j) {
            std::string pin = bit_name(p.name, p.bits.size(), offset, upto, j);
            if (!pin_names.insert(pin).second)
                fail(CHD_IMPORT_DUPLICATE, pin, place + ": a second pin of that name");
            p.pins.push_back(std::move(pin));
        }
        // The size before the push is the index of the new port. The key is the JSON spelling,
        // because that is what cells write in their connections.
        m.port_index[it.key()] = m.ports.size();
        m.ports.push_back(std::move(p));
    }
}

void Converter::read_cells(Module& m) {
    std::string mplace = "module " + in_quotes(m.raw_name);
    object_member(*m.json, "cells", mplace);
    if (m.blackbox) {
        m.items = Module_items();  // a blackbox is a primitive; what it holds is not elaborated
        return;
    }
    for (Cell const& c : m.items.cells) {
        if (c.faults && c.faults->read)
            throw *c.faults->read;
        std::string const& type = types_.name(c.type);
        auto mi = module_index_.find(type);
        if (mi != module_index_.end() && !modules_[mi->second].blackbox) {
            m.uses.push_back(mi->second);
        } else if (mi == module_index_.end() && options_.require_modules && type[0] != '$') {
            fail(CHD_IMPORT_UNKNOWN_MODULE, type, mplace + ", cell " + in_quotes(c.raw_name));
        }
    }
}

std::size_t Converter::choose_top() {
    // A top given by the caller is looked up by its raw JSON name and overrides the "top"
    // attributes, which are not even looked at then.
    if (!options_.top.empty()) {
        auto it = module_index_.find(options_.top);
        if (it == module_index_.end())
            fail(CHD_IMPORT_UNKNOWN_MODULE, options_.top, "the top module");
        if (modules_[it->second].blackbox)
            bad("module " + in_quotes(options_.top), "the top module is a blackbox");
        return it->second;
    }
    std::size_t top = SIZE_MAX;
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        Json const& attrs = object_member(*modules_[i].json, "attributes", "module");
        Json const* t = member(attrs, "top");
        // A "top" attribute that is zero counts as not set.
        if (!t || !truthy(*t))
            continue;
        // Two marked modules are refused rather than taking the first; both names go into the
        // message.
        if (top != SIZE_MAX)
            fail(CHD_IMPORT_TWO_TOPS, modules_[top].raw_name, modules_[i].raw_name);
        top = i;
    }
    if (top == SIZE_MAX)
        throw Bad{CHD_IMPORT_NO_TOP, "", "", false};
    if (modules_[top].blackbox)
        bad("module " + in_quotes(modules_[top].raw_name), "the top module is a blackbox");
    return top;
}

// A module that reaches itself through its cells would make an endless tree; the models
// would also hold each other alive.
void Converter::check_hierarchy() {
    // A depth-first walk with its own stack, so a deep hierarchy does not use up the call stack.
    // It starts from every module, not only from the top, because every module is emitted as a
    // model.
    std::vector<int> state(modules_.size(), 0);  // 0 new, 1 on the walk, 2 done
    for (std::size_t start = 0; start < modules_.size(); ++start) {
        if (state[start] != 0)
            continue;
        std::vector<std::pair<std::size_t, std::size_t>> walk{{start, 0}};
        state[start] = 1;
        while (!walk.empty()) {
            // These are references into walk. The push_back at the end of the loop may move its
            // elements, so next has to be advanced before it and neither name may be used after
            // it.
            auto& [m, next] = walk.back();
            if (next == modules_[m].uses.size()) {
                state[m] = 2;
                walk.pop_back();
                continue;
            }
            std::size_t t = modules_[m].uses[next++];
            // Everything below a finished module is known to be free of cycles, so a module shared
            // by many users is walked once.
            if (state[t] == 2)
                continue;
            if (state[t] == 1) {
                std::string chain;
                bool on = false;
                // The walk holds the path from start to the current module; the cycle begins where
                // t stands on it. With A using B, B using C and C using B, t is B and the chain
                // reads "B -> C -> B", without A.
                for (auto const& w : walk) {
                    on = on || w.first == t;
                    if (on)
                        chain += modules_[w.first].raw_name + " -> ";
                }
                chain += modules_[t].raw_name;
                fail(CHD_IMPORT_RECURSIVE, modules_[t].raw_name, chain);
            }
            state[t] = 1;
            walk.push_back({t, 0});
        }
    }
}

void Converter::collect_prim_types() {
    auto type_of = [&](std::string const& raw) -> Prim_type& {
        auto it = prim_index_.find(raw);
        if (it != prim_index_.end())
            return prims_[it->second];
        Prim_type t;
        t.raw_name = raw;
        t.model = design_name(raw, "cell type " + in_quotes(raw));
        auto mi = module_index_.find(raw);
        if (mi != module_index_.end()) {
            // A blackbox: its model was named already, and its ports are the pins.
            t.blackbox = mi->second;
            Module const& bb = modules_[mi->second];
            for (auto const& [raw, index] : bb.port_index) t.port_index[raw] = index;
            for (Port const& p : bb.ports) {
                t.ports.push_back({p.name, p.name, p.bits.size(), p.direction, p.pins});
            }
        } else if (!model_names_.insert(t.model).second) {
            fail(CHD_IMPORT_DUPLICATE, t.model, "cell type " + in_quotes(raw) +
                                                    ": a model of that name exists already");
        }
        prim_index_[raw] = prims_.size();
        prims_.push_back(std::move(t));
        return prims_.back();
    };
    // Blackboxes are primitive models even when nothing uses them.
    for (Module const& m : modules_) {
        if (m.blackbox)
            type_of(m.raw_name);
    }
    for (Module const& m : modules_) {
        for (Cell const& c : m.items.cells) {
            std::string const& type = types_.name(c.type);
            auto mi = module_index_.find(type);
            if (mi != module_index_.end() && !modules_[mi->second].blackbox)
                continue;
            auto place = [&] {
                return "module " + in_quotes(m.raw_name) + ", cell " + in_quotes(c.raw_name);
            };
            Prim_type& t = type_of(type);
            auto add_port = [&](std::string const& raw, std::size_t width) -> Prim_type::Type_port& {
                auto pi = t.port_index.find(raw);
                if (pi == t.port_index.end()) {
                    if (t.blackbox != SIZE_MAX)
                        bad(place(), "port " + in_quotes(raw) + " is not a port of blackbox " +
                                         in_quotes(t.raw_name));
                    t.port_index[raw] = t.ports.size();
                    t.ports.push_back({raw, design_name(raw, place() + ", port " + in_quotes(raw)),
                                       width, "", {}});
                    return t.ports.back();
                }
                Prim_type::Type_port& tp = t.ports[pi->second];
                if (t.blackbox != SIZE_MAX && width > tp.width)
                    bad(place(), "port " + in_quotes(raw) + " connects more bits than the blackbox has");
                tp.width = std::max(tp.width, width);
                return tp;
            };
            // The steps before the cell's first fault, then the fault.
            std::size_t const stop = c.faults && c.faults->prim ? c.faults->prim_at : SIZE_MAX;
            std::size_t k = 0;
            for (Cell_conn const& conn : c.conns) {
                if (k++ == stop)
                    throw *c.faults->prim;
                add_port(ports_.name(conn.port), std::max<std::size_t>(1, conn.count));
            }
            for (auto const& [port, dir] : c.dirs) {
                if (k++ == stop)
                    throw *c.faults->prim;
                Prim_type::Type_port& tp = add_port(ports_.name(port), 1);
                if (tp.direction.empty())
                    tp.direction = DIRECTIONS[dir];
            }
            if (stop != SIZE_MAX)
                throw *c.faults->prim;
        }
    }
}

// Leaves owner_kind alone; the callers here set it to PIN afterwards.
Orvo_text_prop string_prop(std::string const& owner, std::string const& name,
                           std::string const& value) {
    Orvo_text_prop p;
    p.owner = owner;
    p.name = name;
    p.type_code = ORVO_TEXT_STRING;
    p.text = value;
    return p;
}

// Properties from a JSON object of parameters or attributes, skipping names the owner has.
void add_props(std::vector<Orvo_text_prop>& out, Json const& values, std::string const& owner,
               Orvo_text_owner_kind kind, std::set<std::string>& taken,
               std::string const& place) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        std::string pplace = place + ", property " + in_quotes(it.key());
        if (it.key().empty() || it.key().find('\0') != std::string::npos)
            bad(pplace, "the property name is empty or holds a NUL character");
        // The same set is passed for two calls on one owner, so the first call wins: a cell's
        // parameter hides its attribute of the same name, and a module's attribute hides a
        // parameter default.
        if (!taken.insert(it.key()).second)
            continue;
        Orvo_text_prop p;
        p.owner = owner;
        p.owner_kind = kind;
        p.name = it.key();
        decode_value(it.value(), p, pplace);
        out.push_back(std::move(p));
    }
}

Cell_faults& faults_of(Cell& c) {
    if (!c.faults)
        c.faults = std::make_unique<Cell_faults>();
    return *c.faults;
}

// The cell's type, name and hide_name; false with the fault kept when it is no cell.
bool Converter::read_cell_head(Cell& c, Json const& cj, std::string const& place) {
    try {
        if (!cj.is_object())
            bad(place, "it is not an object");
        Json const* type = member(cj, "type");
        if (!type || !type->is_string() || type->get_ref<std::string const&>().empty())
            bad(place, "it has no type");
        c.type = types_.id(type->get_ref<std::string const&>());
        design_name(c.raw_name, place);
        long hide = 0;
        if (Json const* h = member(cj, "hide_name"))
            hide = get_long(*h, place, "hide_name");
        c.hidden = hide != 0 || c.raw_name[0] == '$';
        return true;
    } catch (Bad const& b) {
        keep_first(faults_of(c).read, b);
        return false;
    }
}

// A connection k whose bits are no list (or too many): a fault both as a primitive and as an
// instance, and the end of the connections.
void keep_conn_fault(Cell& c, std::size_t k, Bad const& b) {
    if (!c.faults || !c.faults->prim)
        faults_of(c).prim_at = k;
    keep_first(faults_of(c).prim, b);
    if (!c.faults->emit)
        faults_of(c).emit_at = k;
    keep_first(faults_of(c).emit, b);
}

// The cell's connections as ranges of the module's bits; false when a bit or a connection
// could not be taken (the fault kept for the step that meets it).
bool Converter::read_cell_conns(Cell& c, Module_items& items, Json const& conns,
                                std::string const& place) {
    bool whole = true;
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        std::string const pplace = place + ", port " + in_quotes(it.key());
        std::size_t const k = c.conns.size();
        if (!it.value().is_array() || it.value().size() > UINT32_MAX) {
            keep_conn_fault(c, k, {CHD_IMPORT_BAD_NETLIST, pplace,
                                   it.value().is_array() ? "it has too many bits"
                                                         : "the bits are not a list"});
            return false;
        }
        Cell_conn conn;
        conn.port = ports_.id(it.key());
        conn.first = items.bits.size();
        conn.count = static_cast<uint32_t>(it.value().size());
        for (Json const& bit : it.value()) {
            try {
                items.bits.push_back(read_bit(bit, pplace));
            } catch (Bad const& b) {
                if (!c.faults || !c.faults->emit) {
                    faults_of(c).emit_at = k;
                    faults_of(c).emit = std::make_unique<Bad>(b);
                }
                items.bits.push_back(0);
                whole = false;
            }
        }
        c.conns.push_back(conn);
    }
    return whole;
}

// The port directions, as a primitive of the cell's type takes them, up to the first fault.
void Converter::read_cell_dirs(Cell& c, Json const& dirs, std::string const& place) {
    for (auto it = dirs.begin(); it != dirs.end(); ++it) {
        std::string const dplace = place + ", port " + in_quotes(it.key());
        std::size_t const k = c.conns.size() + c.dirs.size();
        if (!it.value().is_string()) {
            faults_of(c).prim_at = k;
            faults_of(c).prim = std::make_unique<Bad>(
                Bad{CHD_IMPORT_BAD_NETLIST, dplace, "the direction is not a string"});
            return;
        }
        std::string const& d = it.value().get_ref<std::string const&>();
        uint8_t index = 0;
        while (index < 3 && d != DIRECTIONS[index]) ++index;
        if (index == 3) {
            faults_of(c).prim_at = k;
            faults_of(c).prim = std::make_unique<Bad>(Bad{
                CHD_IMPORT_BAD_NETLIST, dplace,
                "direction " + in_quotes(d) + " is none of input, output, inout"});
            return;
        }
        c.dirs.emplace_back(ports_.id(it.key()), index);
    }
}

// Parameters, then attributes; a fault among them is the cell's last as an instance.
void read_cell_props(Cell& c, Json const& cj, std::string const& place) {
    try {
        std::set<std::string> taken;
        add_props(c.props, object_member(cj, "parameters", place), "",
                  Orvo_text_owner_kind::INSTANCE, taken, place);
        add_props(c.props, object_member(cj, "attributes", place), "",
                  Orvo_text_owner_kind::INSTANCE, taken, place);
    } catch (Bad const& b) {
        faults_of(c).emit_at = c.conns.size();
        keep_first(faults_of(c).emit, b);
        c.props.clear();
    }
}

void Converter::cell(std::string const& module, std::string const& name, Json&& value) {
    Module_items& items = read_[module];
    Json const& cj = value;
    std::string const place = "module " + in_quotes(module) + ", cell " + in_quotes(name);
    items.cells.emplace_back();
    Cell& c = items.cells.back();
    c.raw_name = name;
    if (!read_cell_head(c, cj, place))
        return;

    // As a primitive, the cell's ports count; as an instance, its bits and properties.
    Json const* conns = member(cj, "connections");
    Json const* dirs = member(cj, "port_directions");
    if (conns && !conns->is_object()) {
        Bad const b{CHD_IMPORT_BAD_NETLIST, place, "\"connections\" is not an object"};
        keep_first(faults_of(c).prim, b);
        keep_first(faults_of(c).emit, b);
        conns = nullptr;
    }
    if (dirs && !dirs->is_object()) {
        keep_first(faults_of(c).prim,
                   {CHD_IMPORT_BAD_NETLIST, place, "\"port_directions\" is not an object"});
        dirs = nullptr;
    }
    bool conns_whole = !(c.faults && c.faults->emit);
    if (conns)
        conns_whole = read_cell_conns(c, items, *conns, place) && conns_whole;
    if (dirs && !(c.faults && c.faults->prim))
        read_cell_dirs(c, *dirs, place);
    if (conns_whole)
        read_cell_props(c, cj, place);
    c.conns.shrink_to_fit();
    c.dirs.shrink_to_fit();
    c.props.shrink_to_fit();
}

void Converter::netname(std::string const& module, std::string const& name, Json&& value) {
    Module_items& items = read_[module];
    Json const& nj = value;
    std::string const place = "module " + in_quotes(module) + ", net " + in_quotes(name);
    items.netnames.emplace_back();
    Netname& n = items.netnames.back();
    n.raw_name = name;
    n.first = items.bits.size();
    try {
        if (!nj.is_object())
            bad(place, "it is not an object");
        Json const* bits = member(nj, "bits");
        if (!bits)
            bad(place, "it has no bits");
        if (!bits->is_array())
            bad(place, "the bits are not a list");
        if (bits->size() > UINT32_MAX)
            bad(place, "it has too many bits");
        for (Json const& bit : *bits) items.bits.push_back(read_bit(bit, place));
        n.count = static_cast<uint32_t>(bits->size());
        long hide = 0;
        if (Json const* h = member(nj, "hide_name"))
            hide = get_long(*h, place, "hide_name");
        if (Json const* o = member(nj, "offset"))
            n.offset = get_long(*o, place, "the offset");
        if (Json const* u = member(nj, "upto"))
            n.upto = get_long(*u, place, "upto") != 0;
        if (n.offset < -(1L << 40) || n.offset > (1L << 40))
            bad(place, "the offset is out of range");
        Json const& attrs = object_member(nj, "attributes", place);
        n.hidden = hide != 0 || name.empty() || name[0] == '$';
        if (!n.hidden)
            design_name(name, place);
        try {
            std::set<std::string> taken;
            add_props(n.props, attrs, "", Orvo_text_owner_kind::NET, taken, place);
            n.props.shrink_to_fit();
        } catch (Bad const& b) {
            keep_first(n.props_fault, b);
            n.props.clear();
        }
    } catch (Bad const& b) {
        keep_first(n.fault, b);
        items.bits.resize(n.first);
        n.count = 0;
    }
}

void Converter::emit_prim_models() {
    for (Prim_type const& t : prims_) {
        Orvo_text_model tm;
        tm.name = t.model;
        tm.kind = Orvo_text_model_kind::PRIMITIVE;
        std::set<std::string> pins;
        for (Prim_type::Type_port const& p : t.ports) {
            // The width is final by now, since run calls this after all cells were collected;
            // pin(j) therefore gives the same names here as in emit_module.
            for (std::size_t j = 0; j < p.width; ++j) {
                Orvo_text_pin pin;
                pin.name = p.pin(j);
                // Two ports can expand to one name: a port "A" of width 2 and another port called
                // "A[1]".
                if (!pins.insert(pin.name).second)
                    fail(CHD_IMPORT_DUPLICATE, pin.name,
                         "cell type " + in_quotes(t.raw_name) + ": a second pin of that name");
                if (!p.direction.empty()) {
                    Orvo_text_prop d = string_prop(pin.name, "direction", p.direction);
                    d.owner_kind = Orvo_text_owner_kind::PIN;
                    tm.props.push_back(std::move(d));
                }
                tm.pins.push_back(std::move(pin));
            }
        }
        // A blackbox is the one primitive with a module behind it, and the module's attributes
        // become properties of the model, owned by ".".
        if (t.blackbox != SIZE_MAX) {
            Module const& m = modules_[t.blackbox];
            std::set<std::string> taken;
            add_props(tm.props, object_member(*m.json, "attributes", ""), ".",
                      Orvo_text_owner_kind::MODEL, taken, "module " + in_quotes(m.raw_name));
        }
        desc_.models.push_back(std::move(tm));
    }
}

// The nets of one module while it is converted: one per bit, in the order the bits are first
// met. A deque: the names of its nets stay where they are while it grows, and the name set
// views them.
struct Module_nets {
    struct Net {
        std::string name;
        std::vector<Orvo_text_conn> conns;
        Netname* from = nullptr;  // the net name whose attributes it takes
    };
    std::deque<Net> nets;
    std::unordered_map<long, std::size_t> net_of;  // bit (constants negative) -> net

    Net& net_for(long bit) {
        auto it = net_of.find(bit);
        if (it != net_of.end())
            return nets[it->second];
        net_of.emplace(bit, nets.size());
        nets.emplace_back();
        return nets.back();
    }
};

// Model pins with their directions, then the module's attributes and parameter defaults.
void Converter::emit_model_head(Module const& m, Orvo_text_model& tm, std::string const& mplace) {
    for (Port const& p : m.ports) {
        for (std::string const& pin : p.pins) {
            tm.pins.push_back({0, pin});
            Orvo_text_prop d = string_prop(pin, "direction", p.direction);
            d.owner_kind = Orvo_text_owner_kind::PIN;
            tm.props.push_back(std::move(d));
        }
    }
    std::set<std::string> taken;
    add_props(tm.props, object_member(*m.json, "attributes", mplace), ".",
              Orvo_text_owner_kind::MODEL, taken, mplace);
    add_props(tm.props, object_member(*m.json, "parameter_default_values", mplace), ".",
              Orvo_text_owner_kind::MODEL, taken, mplace);
}

// Public names first, in the order of `netnames`; a hidden name gives no name, but its
// attributes (its src) until a public name comes.
void Converter::name_nets(Module& m, Module_nets& nets, std::string const& mplace) {
    object_member(*m.json, "netnames", mplace);
    std::vector<long> const& all_bits = m.items.bits;
    for (Netname& nn : m.items.netnames) {
        if (nn.fault)
            throw *nn.fault;
        long const* bits = all_bits.data() + nn.first;
        std::string const base = nn.hidden ? std::string() : design_name(nn.raw_name, mplace);
        for (uint32_t j = 0; j < nn.count; ++j) {
            // A constant driver of a named wire: the bit is the constant's net.
            if (bits[j] < 0)
                continue;
            Module_nets::Net& n = nets.net_for(bits[j]);
            if (nn.hidden) {
                if (!n.from)
                    n.from = &nn;
            } else if (n.name.empty()) {
                n.name = bit_name(base, nn.count, nn.offset, nn.upto, j);
                n.from = &nn;
            }
        }
    }
}

// The nets' names and the cells' user names into used; each cell's instance name into
// inst_names (hidden cells get I$<k>, k counting from 1 and skipping names in use).
void Converter::claim_names(Module const& m, Module_nets const& nets, Name_set& used,
                            std::vector<std::string>& inst_names, std::string const& mplace) {
    for (Module_nets::Net const& n : nets.nets) {
        if (!n.name.empty() && !used.insert(n.name).second)
            fail(CHD_IMPORT_DUPLICATE, n.name,
                 mplace + ", net " + in_quotes(n.from->raw_name) + ": a second net of that name");
    }
    std::vector<Cell> const& cells = m.items.cells;
    inst_names.assign(cells.size(), std::string());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        Cell const& c = cells[i];
        if (c.hidden)
            continue;
        inst_names[i] = design_name(c.raw_name, mplace);
        if (!used.insert(inst_names[i]).second)
            fail(CHD_IMPORT_DUPLICATE, inst_names[i],
                 mplace + ", cell " + in_quotes(c.raw_name) + ": the name is taken by a net or cell");
    }
    long next_generated = 1;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!cells[i].hidden)
            continue;
        std::string name;
        do name = "I$" + std::to_string(next_generated++);
        while (used.count(name));
        inst_names[i] = std::move(name);
        used.insert(inst_names[i]);
    }
}

// Room for every property the model gets from here on, so that its one list is not doubled.
void reserve_model_props(Orvo_text_model& tm, std::vector<Cell> const& cells,
                         Module_nets const& nets) {
    std::size_t props = tm.props.size();
    for (Cell const& c : cells) props += c.props.size();
    for (Module_nets::Net const& n : nets.nets) props += n.from ? n.from->props.size() : 0;
    tm.props.reserve(props);
}

// The instance of a cell: bound to a module's model, or to a primitive model of its type.
Orvo_text_inst Converter::cell_inst(Cell const& c, Module const*& sub, Prim_type const*& prim) const {
    Orvo_text_inst ti;
    std::string const& type = types_.name(c.type);
    auto mi = module_index_.find(type);
    sub = nullptr;
    prim = nullptr;
    if (mi != module_index_.end() && !modules_[mi->second].blackbox) {
        sub = &modules_[mi->second];
        ti.kind = Orvo_text_inst_kind::MODEL;
        ti.target = sub->model;
    } else {
        prim = &prims_[prim_index_.at(type)];
        ti.kind = Orvo_text_inst_kind::PRIMITIVE;
        ti.target = prim->model;
    }
    return ti;
}

// The pin of bit j of port on an instance of sub (a module) or of prim.
std::string cell_pin(Module const* sub, Prim_type const* prim, std::string const& port,
                     uint32_t j, std::string const& mplace, Cell const& c) {
    if (!sub)
        return prim->ports[prim->port_index.at(port)].pin(j);
    auto pplace = [&] { return mplace + ", cell " + in_quotes(c.raw_name) + ", port " + in_quotes(port); };
    auto pi = sub->port_index.find(port);
    if (pi == sub->port_index.end())
        bad(pplace(), "module " + in_quotes(sub->raw_name) + " has no such port");
    Port const& p = sub->ports[pi->second];
    if (j >= p.pins.size())
        bad(pplace(), "it connects more bits than the port of module " + in_quotes(sub->raw_name) +
                          " has");
    return p.pins[j];
}

// The cell as instance inst of tm: its connections join their nets, in order, up to the
// cell's first fault (then thrown); then its properties.
void Converter::emit_cell(Module& m, Cell& c, std::string const& inst, Orvo_text_model& tm,
                          Module_nets& nets, std::string const& mplace) {
    Module const* sub = nullptr;
    Prim_type const* prim = nullptr;
    tm.insts.push_back(cell_inst(c, sub, prim));
    tm.insts.back().name = inst;
    std::size_t const stop = c.faults && c.faults->emit ? c.faults->emit_at : SIZE_MAX;
    for (std::size_t k = 0; k < c.conns.size(); ++k) {
        if (k == stop)
            throw *c.faults->emit;
        Cell_conn const& conn = c.conns[k];
        std::string const& port = ports_.name(conn.port);
        long const* bits = m.items.bits.data() + conn.first;
        for (uint32_t j = 0; j < conn.count; ++j)
            nets.net_for(bits[j]).conns.push_back({inst, cell_pin(sub, prim, port, j, mplace, c)});
    }
    if (stop != SIZE_MAX)
        throw *c.faults->emit;
    for (Orvo_text_prop& p : c.props) {
        p.owner = inst;
        tm.props.push_back(std::move(p));
    }
    c.props = std::vector<Orvo_text_prop>();
    if (sub == nullptr)
        ++m.prim_cells;
}

// Names for the bits that have no public one: the constants' names, N$<bit> for the others.
void name_unnamed_nets(Module_nets& nets, Name_set& used, std::string const& mplace) {
    static char const* const constant_names[] = {"1'b0", "1'b1", "1'bx", "1'bz"};
    for (auto const& [bit, index] : nets.net_of) {
        Module_nets::Net& n = nets.nets[index];
        if (!n.name.empty())
            continue;
        if (bit < 0) {
            n.name = constant_names[-bit - 1];
            if (used.count(n.name))
                fail(CHD_IMPORT_DUPLICATE, n.name, mplace + ": a constant's net name is taken");
        } else {
            std::string base = "N$" + std::to_string(bit), name = base;
            for (long k = 1; used.count(name); ++k) name = base + "_" + std::to_string(k);
            n.name = name;
        }
        used.insert(n.name);
    }
}

// The nets into tm, each with the attributes of the net name it takes them from.
void emit_nets(Orvo_text_model& tm, Module_nets& nets) {
    tm.nets.reserve(nets.nets.size());
    for (Module_nets::Net& n : nets.nets) {
        Orvo_text_net tn;
        tn.name = std::move(n.name);
        tn.conns = std::move(n.conns);
        if (n.from) {
            if (n.from->props_fault)
                throw *n.from->props_fault;
            for (Orvo_text_prop const& p : n.from->props) {
                tm.props.push_back(p);
                tm.props.back().owner = tn.name;
            }
        }
        tm.nets.push_back(std::move(tn));
    }
}

void Converter::emit_module(Module& m) {
    std::string const mplace = "module " + in_quotes(m.raw_name);
    Orvo_text_model tm;
    tm.name = m.model;
    tm.kind = Orvo_text_model_kind::SCHEMATIC;
    emit_model_head(m, tm, mplace);
    Module_nets nets;
    name_nets(m, nets, mplace);
    // Ports and cells connect to the nets of their bits.
    for (Port const& p : m.ports) {
        for (std::size_t j = 0; j < p.bits.size(); ++j)
            nets.net_for(p.bits[j]).conns.push_back({"", p.pins[j]});
    }
    Name_set used;
    std::vector<std::string> inst_names;
    claim_names(m, nets, used, inst_names, mplace);
    std::vector<Cell>& cells = m.items.cells;
    tm.insts.reserve(cells.size());
    reserve_model_props(tm, cells, nets);
    for (std::size_t i = 0; i < cells.size(); ++i) emit_cell(m, cells[i], inst_names[i], tm, nets, mplace);
    name_unnamed_nets(nets, used, mplace);
    used = {};
    inst_names = {};
    emit_nets(tm, nets);
    m.local_nets = nets.nets.size();
    m.items = Module_items();  // the model holds all of it now
    desc_.models.push_back(std::move(tm));
}

// Flattened counts, each module once, in an order where a module comes after those it uses.
void Converter::summarise(std::size_t top) {
    std::vector<uint64_t> insts(modules_.size()), hier(modules_.size()), nets(modules_.size());
    std::vector<long> depth(modules_.size());
    std::vector<char> done(modules_.size(), 0);
    // Starts at the top, so modules that it does not reach add nothing. The walk relies on
    // check_hierarchy having refused cycles; with one it would not end.
    std::vector<std::pair<std::size_t, std::size_t>> walk{{top, 0}};
    while (!walk.empty()) {
        auto& [m, next] = walk.back();
        Module const& mod = modules_[m];
        if (next < mod.uses.size()) {
            std::size_t t = mod.uses[next++];
            if (!done[t])
                walk.push_back({t, 0});
            continue;
        }
        // All used modules have their totals now. If S has 3 primitives and the top has 1
        // primitive and two cells of S, the top gets 1 + (1 + 3) + (1 + 3) = 9 instances, 2 of
        // them hierarchical, and depth 2.
        uint64_t i = mod.prim_cells, h = 0, n = mod.local_nets;
        // A module with primitives has depth 1 and an empty one 0; each level of hierarchy adds
        // one.
        long d = mod.prim_cells > 0 ? 1 : 0;
        for (std::size_t t : mod.uses) {
            i = sat_add(sat_add(i, 1), insts[t]);
            h = sat_add(sat_add(h, 1), hier[t]);
            n = sat_add(n, nets[t]);
            d = std::max(d, depth[t] + 1);
        }
        insts[m] = i;
        hier[m] = h;
        nets[m] = n;
        depth[m] = d;
        done[m] = 1;
        walk.pop_back();
    }
    summary_.top = modules_[top].model;
    summary_.instances = insts[top];
    summary_.hier_instances = hier[top];
    summary_.nets = nets[top];
    summary_.depth = depth[top];
}

void Converter::run(Json const& doc) {
    doc_ = &doc;
    read_modules();
    std::size_t top = choose_top();
    check_hierarchy();
    collect_prim_types();
    emit_prim_models();
    long total = static_cast<long>(modules_.size());
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        progress("converting", static_cast<long>(i), total);
        if (!modules_[i].blackbox)
            emit_module(modules_[i]);
    }
    summarise(top);
    summary_.primitives = static_cast<long>(prims_.size());
    summary_.models = static_cast<long>(desc_.models.size());
    summary_.schematics = summary_.models - summary_.primitives;
    desc_.has_viewpoint = true;
    desc_.viewpoint.name = modules_[top].model;
    desc_.viewpoint.top = modules_[top].model;
    if (!options_.ba_manager.empty()) {
        Orvo_text_ba_mgr mgr;
        mgr.name = design_name(options_.ba_manager, "the back-annotation manager");
        desc_.ba_mgrs.push_back(std::move(mgr));
    }
}

// Reads the netlist from input (a string, or a stream) and converts it as it comes.
template <class Input>
bool convert_input(Input&& input, Chd_import_options const& options, Orvo_design_desc& desc,
                   Chd_import_summary& summary, Core_status& status) {
    desc = Orvo_design_desc();
    summary = Chd_import_summary();
    try {
        if (options.progress)
            options.progress("parsing", 0, 1);
        // The reader hands over cells as they come; a fault among them waits for the whole
        // document to read, so that malformed JSON is what a broken file reports.
        Converter converter(options, desc, summary);
        Dom_builder dom(converter);
        bool ok = Json::sax_parse(std::forward<Input>(input), &dom,
                                  nlohmann::detail::input_format_t::json, true, false);
        if (!ok || dom.failed) {
            if (!dom.duplicate_key.empty())
                status.push(CHD_IMPORT_DUPLICATE, dom.duplicate_key,
                            dom.duplicate_place + ": a key given twice");
            else
                status.push(CHD_IMPORT_BAD_JSON, static_cast<long>(dom.error_offset),
                            dom.error_reason.empty() ? std::string("it cannot be parsed")
                                                     : dom.error_reason);
            desc = Orvo_design_desc();
            return false;
        }
        converter.run(dom.root);
        return true;
    } catch (Bad const& b) {
        if (b.two)
            status.push(b.code, b.a, b.b);
        else
            status.push(b.code);
    } catch (std::bad_alloc const&) {
        status.push(CHD_IMPORT_BAD_NETLIST, "the document", "there is not enough memory for it");
    } catch (std::exception const& e) {
        status.push(CHD_IMPORT_BAD_NETLIST, "the document", e.what());
    }
    desc = Orvo_design_desc();
    summary = Chd_import_summary();
    return false;
}

}  // namespace

bool Chd_yosys_import::convert(std::string const& json_text, Chd_import_options const& options,
                               Orvo_design_desc& desc, Chd_import_summary& summary,
                               Core_status& status) {
    return convert_input(json_text, options, desc, summary, status);
}

bool chd_import_internal::build_desc(Orvo_design_desc& desc, Chd_import_options const& options,
                                     Orvo_built_design& out, Chd_import_summary& summary,
                                     Core_status& status) {
    if (options.progress)
        options.progress("building", 0, 1);
    Orvo_builder_options bo;
    bo.library = options.library;
    bo.store = options.store;
    bo.write = options.write;
    // Opening the stored viewpoint reads the viewpoint, the top and one model per instance of
    // the longest path one inside the other: a store refuses more than it can open again.
    if (options.write && summary.depth > Pelk_store::MAX_OPEN_DEPTH - 2) {
        status.push(PELK_TOO_DEEP, Orvo_builder(bo).viewpoint_path(summary.top),
                    Pelk_store::MAX_OPEN_DEPTH);
        summary = Chd_import_summary();
        desc = Orvo_design_desc();
        return false;
    }
    // The whole design is one transaction of a store that has them: all of it is stored, or
    // nothing (the builder also puts back what it wrote when it fails).
    Pelk_backend& backend = (options.store ? options.store : Pelk_store::current())->backend();
    Core_status batch;
    if (options.write && !backend.begin_batch(batch)) {
        status.push(batch);
        status.push(CHD_IMPORT_BUILD_FAILED, summary.top);
        summary = Chd_import_summary();
        return false;
    }
    bool ok = false;
    try {
        ok = Orvo_builder(bo).build(std::move(desc), out, status);
    } catch (std::bad_alloc const&) {
        out.clear();
        status.push(CHD_IMPORT_BAD_NETLIST, "the document", "there is not enough memory for it");
    }
    desc = Orvo_design_desc();
    if (options.write && !backend.end_batch(ok, batch) && ok) {
        // Built in memory, but the store did not take it: keep neither.
        out.clear();
        status.push(batch);
        ok = false;
    }
    if (!ok && status.code() == CHD_IMPORT_BAD_NETLIST) {
        summary = Chd_import_summary();
        return false;
    }
    if (!ok) {
        status.push(CHD_IMPORT_BUILD_FAILED, summary.top);
        summary = Chd_import_summary();
        return false;
    }
    return true;
}

bool Chd_yosys_import::import_text(std::string const& json_text,
                                   Chd_import_options const& options, Orvo_built_design& out,
                                   Chd_import_summary& summary, Core_status& status) {
    out.clear();
    Orvo_design_desc desc;
    if (!convert(json_text, options, desc, summary, status))
        return false;
    return chd_import_internal::build_desc(desc, options, out, summary, status);
}

bool chd_import_internal::convert_file(std::string const& path, Chd_import_options const& options,
                                       Orvo_design_desc& desc, Chd_import_summary& summary,
                                       Core_status& status) {
    summary = Chd_import_summary();
    if (options.progress)
        options.progress("reading", 0, 1);
    // Read as it is parsed, through a large buffer: the file is never whole in memory.
    std::vector<char> buffer(std::size_t(1) << 20);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(path, std::ios::binary);
    struct stat st;
    if (!in || ::stat(path.c_str(), &st) != 0) {
        status.push(CHD_IMPORT_FILE, path, "it cannot be opened");
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        status.push(CHD_IMPORT_FILE, path, "it cannot be read");
        return false;
    }
    Core_status converting;
    bool converted = convert_input(in, options, desc, summary, converting);
    if (in.bad()) {
        // What the parser made of a read that broke off says nothing of the netlist.
        status.push(CHD_IMPORT_FILE, path, "it cannot be read");
        desc = Orvo_design_desc();
        summary = Chd_import_summary();
        return false;
    }
    if (!converted)
        status.push(converting);
    return converted;
}

bool Chd_yosys_import::import_file(std::string const& path, Chd_import_options const& options,
                                   Orvo_built_design& out, Chd_import_summary& summary,
                                   Core_status& status) {
    out.clear();
    Orvo_design_desc desc;
    if (!chd_import_internal::convert_file(path, options, desc, summary, status))
        return false;
    return chd_import_internal::build_desc(desc, options, out, summary, status);
}
