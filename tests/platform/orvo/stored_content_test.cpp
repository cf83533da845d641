// Stored content is outside input: it comes from other sessions and processes. These tests
// store crafted content under paths and open it through the store, as a second tool would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"

namespace {

// The content layout a schematic writes (write_content), spelled out so that a test can write
// what the layer itself would never write.
struct Stored_inst {
    // In these tests kind 1 targets a part, 2 a schematic and 3 a primitive. Nothing here checks
    // that kind and target agree, so a case can store a primitive instance whose target is a
    // schematic.
    long kind;  // 1 by reference, 2 bound to a model, 3 primitive
    std::string target;
    std::string name;
    std::vector<std::string> pins;
};

// Even an empty list takes up two numbers in the stream, so this call belongs after each pin name,
// instance head and net head, as well as after the content's own pins. Leaving one out would shift
// all that follows.
void write_props(Core_btagstream& out) {
    out << 0L << 0L;  // no properties, no fixed names
}

// The count comes first, then name and properties pin by pin: {"A", "Y"} gives 2, "A", 0, 0, "Y",
// 0, 0. Names go out unchecked, which lets a case store two pins named X.
void write_pins(Core_btagstream& out, std::vector<std::string> const& pins) {
    out << static_cast<long>(pins.size());
    for (std::string const& p : pins) {
        out << Core_rstr(p);
        write_props(out);
    }
}

// The parts have a fixed order: version, pins, properties, instances, nets. With three empty lists
// the stream is 1, 0, 0, 0, 0, 0: the version, the pin count, the two property counts, the
// instance count and the net count.
std::string schematic_content(std::vector<std::string> const& pins,
                              std::vector<Stored_inst> const& insts,
                              std::vector<std::string> const& nets) {
    Core_btagstream out;
    out << 1L;  // content version
    write_pins(out, pins);
    write_props(out);
    out << static_cast<long>(insts.size());
    for (Stored_inst const& i : insts) {
        out << i.kind << Core_rstr(i.target) << 0L << Core_rstr(i.name) << Core_rstr("");
        write_props(out);
        out << 0L;  // check_context
        // These are the pins stored with the instance itself, separate from those of the model it
        // targets, so a bad pin name can sit here while the model is sound.
        write_pins(out, i.pins);
    }
    out << static_cast<long>(nets.size());
    for (std::string const& n : nets) {
        out << Core_rstr(n) << Core_rstr("");
        write_props(out);
        out << 0L;  // connections
    }
    return out.bytes();
}

// content followed by the generated names kept from the version of uid from.
std::string with_kept(std::string content, Core_uuid const& from,
                      std::vector<std::string> const& names, long mark = 0x4B455054,
                      long count = -1) {
    Core_btagstream out;
    out << mark << 1L << from << (count < 0 ? static_cast<long>(names.size()) : count);
    for (std::string const& n : names) out << Core_rstr(n);
    return content + out.bytes();
}

// Starts like a schematic, with version, pins and properties, and ends there.
std::string primitive_content(std::vector<std::string> const& pins) {
    Core_btagstream out;
    out << 1L;
    write_pins(out, pins);
    write_props(out);
    return out.bytes();
}

// A part without pins whose one interface "std" binds the model stored at model.
std::string part_content(std::string const& model) {
    Core_btagstream out;
    out << 1L;
    write_pins(out, {});
    write_props(out);
    out << Core_rstr("") << 1L;  // no symbol, one interface
    out << Core_rstr("std") << 1L << Core_rstr(model) << Core_rstr("orvo_schematic");
    out << Core_rstr("") << Core_rstr("");  // superseded by nothing
    return out.bytes();
}

// Hands the entry straight to the backend without building an object, so names and loops that the
// layer refuses still get stored.
void put(Pelk_backend& backend, std::string const& path, char const* type,
         std::string const& content) {
    // Being static, one version value is shared by all entries put in this process, while the uid
    // is constructed anew for each entry.
    static Core_uuid const version(true);
    Pelk_entry e;
    e.type_name = type;
    e.uid = Core_uuid(true);
    e.version = version;
    e.content = content;
    backend.put(path, e);
}

// One row of the table below. The text in what names the row in a failure message, and a code of 0
// selects the branch that expects the open to succeed.
struct Stored_case {
    char const* what;
    std::string content;  // of /lib/A, a schematic
    uint32_t code;        // expected in the status; 0: opens
};

TEST(StoredContent, CraftedSchematicsAreRefusedWithTheirReason) {
    std::string const A = "/lib/A", B = "/lib/B", P = "/lib/P";
    Stored_inst const u1{3, P, "U1", {"A"}};
    std::vector<Stored_case> const cases = {
        {"a sound schematic", schematic_content({"X"}, {u1}, {"N1"}), 0},
        {"an instance of itself", schematic_content({}, {{2, A, "I1", {}}}, {}), PELK_CYCLE},
        {"a primitive instance of itself", schematic_content({}, {{3, A, "I1", {}}}, {}),
         PELK_CYCLE},
        {"a loop through another schematic", schematic_content({}, {{2, B, "I1", {}}}, {}),
         PELK_CYCLE},
        {"an instance named \"\"", schematic_content({}, {{3, P, "", {}}}, {}), ORVO_BAD_NAME},
        {"an instance named a/b", schematic_content({}, {{3, P, "a/b", {}}}, {}), ORVO_BAD_NAME},
        {"a net named /", schematic_content({}, {u1}, {"/"}), ORVO_BAD_NAME},
        {"a second I1", schematic_content({}, {u1, {3, P, "U1", {}}}, {}), ORVO_DUPLICATE_NAME},
        {"a net named like an instance", schematic_content({}, {u1}, {"U1"}),
         ORVO_DUPLICATE_NAME},
        {"a model pin named a/b", schematic_content({"a/b"}, {}, {}), ORVO_BAD_NAME},
        {"two model pins named X", schematic_content({"X", "X"}, {}, {}), ORVO_DUPLICATE_NAME},
        {"an instance pin named A/", schematic_content({}, {{3, P, "U1", {"A/"}}}, {}),
         ORVO_BAD_NAME},
        {"kept names", with_kept(schematic_content({}, {u1}, {}), Core_uuid(true), {"I$1", "N$2"}),
         0},
        {"kept names out of order",
         with_kept(schematic_content({}, {u1}, {}), Core_uuid(true), {"N$2", "I$1"}),
         ORVO_BAD_CONTENT},
        {"kept names named twice",
         with_kept(schematic_content({}, {u1}, {}), Core_uuid(true), {"I$1", "I$1"}),
         ORVO_BAD_CONTENT},
        {"more kept names counted than follow",
         with_kept(schematic_content({}, {u1}, {}), Core_uuid(true), {"I$1"}, 0x4B455054, 3),
         ORVO_BAD_CONTENT},
        {"something else after the nets",
         with_kept(schematic_content({}, {u1}, {}), Core_uuid(true), {"I$1"}, 7),
         ORVO_BAD_CONTENT},
    };
    for (Stored_case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto backend = std::make_shared<Pelk_memory_backend>();
        put(*backend, A, "orvo_schematic", c.content);
        put(*backend, B, "orvo_schematic", schematic_content({}, {{2, A, "J1", {}}}, {}));
        put(*backend, P, "orvo_primitive_model", primitive_content({"A", "Y"}));
        Pelk_store store(backend, "reader");
        Pelk_store_scope scope(store);
        {
            Core_status st;
            Pelk_do__Ref opened = store.open(Core_rstr(A), st);
            if (c.code == 0) {
                EXPECT_FALSE(opened.null());
                EXPECT_TRUE(st.ok()) << std::hex << st.code();
                continue;
            }
            EXPECT_TRUE(opened.null());
            EXPECT_TRUE(st.contains(c.code)) << std::hex << st.code();
            EXPECT_TRUE(st.contains(PELK_BAD_CONTENT));
            EXPECT_TRUE(store.find(Core_rstr(A)).null());
        }
        // Nothing the failed open built is kept alive by anything.
        EXPECT_EQ(store.object_count(), 0);
    }
}

// The generated names a schematic keeps from an earlier version come back as stored, are
// written again as they were read, and a content without any clears them on a reload.
TEST(StoredContent, KeptNamesComeBackAndGoWithTheContent) {
    std::string const A = "/lib/A", P = "/lib/P";
    Core_uuid const earlier(true);
    std::string const plain = schematic_content({}, {{3, P, "I$1", {"A"}}}, {"N$2"});
    std::string const kept = with_kept(plain, earlier, {"I$1", "N$2"});
    auto backend = std::make_shared<Pelk_memory_backend>();
    put(*backend, A, "orvo_schematic", kept);
    put(*backend, P, "orvo_primitive_model", primitive_content({"A", "Y"}));
    Pelk_store store(backend, "reader");
    Pelk_store_scope scope(store);
    Core_status st;
    auto a = Pelk_ref_cast<Orvo_schematic>(store.open(Core_rstr(A), st));
    ASSERT_FALSE(a.null()) << std::hex << st.code();
    EXPECT_TRUE(a->keeps_name(earlier, Core_rstr("I$1")));
    EXPECT_TRUE(a->keeps_name(earlier, Core_rstr("N$2")));
    EXPECT_FALSE(a->keeps_name(earlier, Core_rstr("I$3")));
    EXPECT_FALSE(a->keeps_name(Core_uuid(true), Core_rstr("I$1")));
    // Written again, the content ends in the same record (the instance's pins come from its
    // model, so what comes before may differ).
    Core_btagstream again;
    a->write_content(again);
    std::string const record = kept.substr(plain.size());
    std::string const written = again.bytes();
    ASSERT_GE(written.size(), record.size());
    EXPECT_EQ(written.substr(written.size() - record.size()), record);
    store.store_version(Core_rstr(A), plain, st);
    ASSERT_TRUE(a->load_stored(st)) << std::hex << st.code();
    EXPECT_TRUE(a->kept_names().empty());
    EXPECT_FALSE(a->keeps_name(earlier, Core_rstr("I$1")));
}

TEST(StoredContent, APartWithTwoInterfacesOfOneNameIsRefused) {
    auto backend = std::make_shared<Pelk_memory_backend>();
    // Writes a part with one pin and an interface for each name. The 0L after the name stands
    // where stored_part_chain writes 1L followed by a path and a type, so these interfaces bind
    // nothing.
    auto part = [](std::vector<std::string> const& names) {
        Core_btagstream out;
        out << 1L;
        write_pins(out, {"A"});
        write_props(out);
        out << Core_rstr("") << static_cast<long>(names.size());
        for (std::string const& n : names) out << Core_rstr(n) << 0L << Core_rstr("") << Core_rstr("");
        return out.bytes();
    };
    // Opening this one proves the layout, which leaves the names as the only reason for the two
    // refusals.
    put(*backend, "/lib/good", "orvo_part", part({"std", "fast"}));
    put(*backend, "/lib/twice", "orvo_part", part({"std", "std"}));
    put(*backend, "/lib/empty", "orvo_part", part({""}));
    Pelk_store store(backend, "reader");
    Pelk_store_scope scope(store);
    Core_status st;
    EXPECT_FALSE(store.open("/lib/good", st).null()) << std::hex << st.code();
    // An empty interface name is reported as ORVO_DUPLICATE_NAME too, unlike an empty instance
    // name, which gives ORVO_BAD_NAME.
    for (char const* path : {"/lib/twice", "/lib/empty"}) {
        SCOPED_TRACE(path);
        Core_status refused;
        EXPECT_TRUE(store.open(path, refused).null());
        EXPECT_TRUE(refused.contains(ORVO_DUPLICATE_NAME));
    }
}

TEST(StoredContent, ReloadIntoALiveSchematicRefusesALoopBackToIt) {
    // A is alive; another tool stores a B that uses A and then an A that uses B: loading the
    // new A must not make the two hold each other, whether B is read for it or already alive
    // (then nothing is read that could meet A half-read), directly or through a part.
    std::string const A = "/lib/A", B = "/lib/B", P = "/lib/P", Q = "/lib/Q";
    struct Case {
        char const* what;
        std::string used;  // what the new A holds an instance of
        int kind;          // the instance's kind
        bool alive;        // used is open before the reload
    } const cases[] = {
        {"B read for the reload", B, 2, false},
        {"B alive", B, 2, true},
        {"B alive, held through a primitive instance", B, 3, true},
        {"a part alive whose interface binds B", Q, 1, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto backend = std::make_shared<Pelk_memory_backend>();
        put(*backend, P, "orvo_primitive_model", primitive_content({"A"}));
        put(*backend, A, "orvo_schematic", schematic_content({}, {{3, P, "U1", {}}}, {}));
        put(*backend, B, "orvo_schematic", schematic_content({}, {{2, A, "I1", {}}}, {}));
        put(*backend, Q, "orvo_part", part_content(B));
        Pelk_store store(backend, "reader");
        Pelk_store_scope scope(store);
        {
            Core_status st;
            Orvo_schematic__Ref a = Pelk_ref_cast<Orvo_schematic>(store.open(Core_rstr(A), st));
            ASSERT_FALSE(a.null());
            Pelk_do__Ref used;
            if (c.alive) {
                used = store.open(Core_rstr(c.used), st);
                ASSERT_FALSE(used.null()) << std::hex << st.code();
            }
            store.store_version(Core_rstr(A), schematic_content({}, {{c.kind, c.used, "I2", {}}}, {}),
                                st);
            ASSERT_TRUE(st.ok());
            EXPECT_FALSE(a->load_stored(st));
            EXPECT_TRUE(st.contains(PELK_CYCLE)) << std::hex << st.code();
            ASSERT_EQ(a->insts().size(), 1u);
            EXPECT_EQ(a->insts()[0]->obj_name().to_string(), "U1");
            // The refusal is no lasting mark: a sound version loads.
            store.store_version(Core_rstr(A), schematic_content({}, {{3, P, "U3", {}}}, {}), st);
            Core_status again;
            EXPECT_TRUE(a->load_stored(again)) << std::hex << again.code();
        }
        EXPECT_EQ(store.object_count(), 0);
    }
}

// A viewpoint without a top model, lists or managers.
std::string viewpoint_content() {
    Core_btagstream out;
    out << 2L << Core_rstr("");
    for (int i = 0; i < 3; ++i) write_props(out);  // primitive, exception, parameter lists
    out << 0L << 0L;                                // sensitive names, managers
    return out.bytes();
}

TEST(StoredContent, AViewpointNamedAsItsOwnStaleReferenceIsStillFreed) {
    // A model update marks stale whatever its list names; a list that names the viewpoint
    // itself must not keep it alive. (Circles through other viewpoints are the tool's to break.)
    auto backend = std::make_shared<Pelk_memory_backend>();
    put(*backend, "/lib/V", "orvo_design_viewpoint", viewpoint_content());
    Pelk_store store(backend, "reader");
    Pelk_store_scope scope(store);
    {
        Core_status st;
        auto v = Pelk_ref_cast<Orvo_design_viewpoint>(store.open(Core_rstr("/lib/V"), st));
        ASSERT_FALSE(v.null()) << std::hex << st.code();
        v->add_stale_reference(Pelk_do__Ref(v));
        EXPECT_EQ(v->stale_references().count(), 0);
    }
    EXPECT_EQ(store.object_count(), 0);
}

// A chain of stored schematics, L0 holding an instance of L1 and so on.
std::shared_ptr<Pelk_memory_backend> stored_chain(long levels) {
    auto backend = std::make_shared<Pelk_memory_backend>();
    for (long i = 0; i < levels; ++i) {
        std::vector<Stored_inst> insts;
        // The last level gets no instance, which ends the chain: three levels give L0, L1 and L2,
        // with L2 empty.
        if (i + 1 < levels)
            insts.push_back({2, "/deep/L" + std::to_string(i + 1), "X", {}});
        put(*backend, "/deep/L" + std::to_string(i), "orvo_schematic",
            schematic_content({}, insts, {}));
    }
    return backend;
}

// The same through parts: L0 holds an instance of part P0, whose interface binds L1, and so on
// (two objects opened per level).
std::shared_ptr<Pelk_memory_backend> stored_part_chain(long levels) {
    auto backend = std::make_shared<Pelk_memory_backend>();
    for (long i = 0; i < levels; ++i) {
        std::string const n = std::to_string(i), next = "/deep/L" + std::to_string(i + 1);
        std::vector<Stored_inst> insts;
        // As in stored_chain, the last schematic stays empty. Its part is stored all the same and
        // names a schematic that does not exist, but no instance leads to it: with two levels the
        // path is L0, P0, L1, and P1 is not reached.
        if (i + 1 < levels)
            insts.push_back({1, "/deep/P" + n, "X", {}});
        put(*backend, "/deep/L" + n, "orvo_schematic", schematic_content({}, insts, {}));
        Core_btagstream part;
        part << 1L;
        write_pins(part, {});
        write_props(part);
        // One interface named std with one entry, given as the path of the next schematic and its
        // type.
        part << Core_rstr("") << 1L << Core_rstr("std") << 1L << Core_rstr(next)
             << Core_rstr("orvo_schematic") << Core_rstr("") << Core_rstr("");
        put(*backend, "/deep/P" + n, "orvo_part", part.bytes());
    }
    return backend;
}

// The chain through parts has half as many levels because parts count towards the depth: n levels
// nest n schematics and n - 1 parts, so 5 levels would make 9 objects.
TEST(StoredContent, DeepStoredHierarchiesOpenToTheLimitAndAreRefusedBeyondIt) {
    {
        // Every level under the limit opens, through parts too.
        Pelk_store store(stored_part_chain(Pelk_store::MAX_OPEN_DEPTH / 2), "reader");
        Pelk_store_scope scope(store);
        Core_status st;
        EXPECT_FALSE(store.open(Core_rstr("/deep/L0"), st).null());
        EXPECT_TRUE(st.ok()) << std::hex << st.code() << " " << st.arg_text(0, 0);
    }
    {
        // A plain chain nests one object per level, so this one reaches the limit exactly and must
        // still open.
        Pelk_store store(stored_chain(Pelk_store::MAX_OPEN_DEPTH), "reader");
        Pelk_store_scope scope(store);
        Core_status st;
        EXPECT_FALSE(store.open(Core_rstr("/deep/L0"), st).null());
        EXPECT_TRUE(st.ok()) << std::hex << st.code() << " " << st.arg_text(0, 0);
    }
    // One level more than the chain that just opened fixes the boundary from the other side. Both
    // list elements must have the same type, hence the suffix on 100000L.
    for (long levels : {Pelk_store::MAX_OPEN_DEPTH + 1, 100000L}) {
        SCOPED_TRACE(levels);
        Pelk_store store(stored_chain(levels), "reader");
        Pelk_store_scope scope(store);
        {
            Core_status st;
            EXPECT_TRUE(store.open(Core_rstr("/deep/L0"), st).null());
            ASSERT_TRUE(st.contains(PELK_TOO_DEEP));
            // The outermost code is the general one; the depth is found only by searching the
            // status.
            EXPECT_EQ(st.code(), PELK_BAD_CONTENT);
        }
        // The levels opened before the limit was reached must be released again.
        EXPECT_EQ(store.object_count(), 0);
    }
}

TEST(StoredContent, DeepDesignsAreReleasedWithoutRecursion) {
    // 100 000 schematics, each holding the next: dropping the top releases them all.
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status st;
    Orvo_schematic__Ref top(new Orvo_schematic(Core_rstr("/deep/L0")));
    Orvo_schematic__Ref cur = top;
    for (long i = 1; i < 100000; ++i) {
        Orvo_schematic__Ref next(new Orvo_schematic(Core_rstr("/deep/L" + std::to_string(i))));
        ASSERT_FALSE(cur->add_model_inst("X", next, st).null());
        // Moving on drops the handle to the previous schematic, which from then on is held by the
        // instance above it, or by top for the first.
        cur = next;
    }
    // Without this the last schematic would have a second holder and outlive the chain.
    cur.reset();
    EXPECT_EQ(store.object_count(), 100000);
    Orvo_design_viewpoint__Ref vpt(new Orvo_design_viewpoint(Core_rstr("/deep/vpt")));
    vpt->set_top_model(top);
    // From here the viewpoint is the only holder of the chain, so resetting it below has to
    // release all the schematics. One nested call per level would need 100000 frames of stack.
    top.reset();
    EXPECT_FALSE(vpt->hier_ref("/X/X/X", st, Orvo_design_cursor::NULL_DC, 2).is_null());
    vpt.reset();
    EXPECT_EQ(store.object_count(), 0);
}

TEST(StoredContent, AValueThatCannotBeReadBackIsRefusedAtWrite) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status st;
    Orvo_primitive_model__Ref p(new Orvo_primitive_model(Core_rstr("/lib/P")));
    p->prop_list().set_orvo_prop(Orvo_prop::make_str("NOTE", "fine"));
    p->write(st);
    ASSERT_TRUE(st.ok());
    // Kept for comparison: the refused write below must leave this version in force.
    Core_uuid const kept = p->version();
    // The explicit length 3 is needed, because a std::string built from the bare literal would
    // stop at the zero character and hold just "a".
    p->prop_list().set_orvo_prop(Orvo_prop::make_str("NOTE", Core_rstr(std::string("a\0b", 3))));
    p->write(st);
    EXPECT_EQ(st.code(), PELK_BAD_CONTENT);
    EXPECT_EQ(p->version(), kept);
    // The stored version is the last one that could be written, and it reads back.
    Core_uuid stored;
    Core_status read;
    // Asks for the stored version separately from the object's own, since a failed write could
    // have changed either of them.
    Pelk_do::do_current_sequence_number(p.get(), read, stored, nullptr, nullptr);
    EXPECT_EQ(stored, kept);
    EXPECT_TRUE(p->load_stored(read)) << std::hex << read.code();
    // The list was last set to the text with the zero character, so finding "fine" shows that
    // loading replaced the value in memory.
    EXPECT_EQ(p->prop_list().find("NOTE")->get_str_value().to_string(), "fine");
}

TEST(StoredContent, NamesWithASlashAreRefusedWhenBuilt) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status st;
    Orvo_schematic__Ref s(new Orvo_schematic(Core_rstr("/lib/S")));
    Orvo_primitive_model__Ref p(new Orvo_primitive_model(Core_rstr("/lib/P")));
    EXPECT_TRUE(s->add_prim_inst("a/b", p, st).null());
    EXPECT_EQ(st.code(), ORVO_BAD_NAME);
    // A fresh status, so that the code checked for the net cannot be left over from the refused
    // instance.
    Core_status net;
    EXPECT_TRUE(s->add_net("/", net).null());
    EXPECT_EQ(net.code(), ORVO_BAD_NAME);
    // Pins report a refusal by the index -1, whereas instances and nets return a null reference
    // and fill a status.
    EXPECT_EQ(p->pins().add("A/"), -1);
    EXPECT_TRUE(s->insts().empty());
    EXPECT_TRUE(s->nets().empty());
}

TEST(StoredContent, WideSchematicsBuildAndReadInLinearTime) {
    // 100 000 instances and 10 000 nets in one schematic, each net on one pin.
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status st;
    Orvo_primitive_model__Ref inv(new Orvo_primitive_model(Core_rstr("/lib/INV")));
    inv->pins().add("A");
    inv->pins().add("Y");
    Orvo_schematic__Ref top(new Orvo_schematic(Core_rstr("/lib/TOP")));
    long const n = 100000;
    for (long i = 0; i < n; ++i) {
        std::string const name = "U" + std::to_string(i);
        ASSERT_FALSE(top->add_prim_inst(Core_rstr(name), inv, st).null());
        // Only numbers ending in 9 get a net, from N9 to N99999, which makes 10000 nets. The net
        // is named after the instance it connects to.
        if (i % 10 != 9)
            continue;
        Orvo_net__Ref net = top->add_net(Core_rstr("N" + std::to_string(i)), st);
        ASSERT_FALSE(net.null());
        net->connect(Core_rstr(name), Core_rstr("Y"));
    }
    Core_status dup;
    // The name belongs to the last instance, so the duplicate must be found among 100000 names.
    // Comparing each new name with all earlier ones would take about 5 billion comparisons for the
    // instances alone.
    EXPECT_TRUE(top->add_net("U99999", dup).null());
    EXPECT_EQ(dup.code(), ORVO_DUPLICATE_NAME);
    EXPECT_EQ(top->find_inst("U54321")->pins().index_of("Y"), 1);
    EXPECT_FALSE(top->find_net("N99999").null());
    // The primitive has to be written too, because the second store finds only what is in the
    // backend and every stored instance refers to it.
    inv->write(st);
    top->write(st);
    ASSERT_TRUE(st.ok());
    // A second store on the same backend holds none of the live objects, so the copy is built from
    // the stored content.
    Pelk_store other(store.shared_backend(), "other");
    Core_status read;
    Orvo_schematic__Ref copy = Pelk_ref_cast<Orvo_schematic>(other.open(top->do_pathname(), read));
    ASSERT_FALSE(copy.null()) << std::hex << read.code();
    EXPECT_EQ(copy->insts().size(), static_cast<std::size_t>(n));
    EXPECT_FALSE(copy->find_inst("U77777").null());
    EXPECT_TRUE(copy->find_inst("N77777").null());

    // A model of 50 000 pins (a wide bus): each pin is added and found in constant time.
    Orvo_primitive_model__Ref bus(new Orvo_primitive_model(Core_rstr("/lib/BUS")));
    for (long i = 0; i < 50000; ++i)
        ASSERT_EQ(bus->pins().add(Core_rstr("D[" + std::to_string(i) + "]")), i);
    // A repeated pin name returns -1, the same answer as for a name with a slash.
    EXPECT_EQ(bus->pins().add("D[7]"), -1);
    EXPECT_EQ(bus->pins().index_of("D[49999]"), 49999);
    // The instance offers the pins of its model at the same indexes, and looking one up by name
    // must work on this side as well.
    Orvo_prim_inst__Ref wide = top->add_prim_inst("W", bus, read);
    ASSERT_FALSE(wide.null());
    EXPECT_EQ(wide->pins().index_of("D[12345]"), 12345);
}

}  // namespace
