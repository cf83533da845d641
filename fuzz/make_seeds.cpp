// Writes the seed corpora of the harnesses that read binary input, from the
// project's own design: tagged streams, passive-id records, stored content and
// entry files. Run from the repository root: build/fuzz/fuzz/fuzz_make_seeds fuzz/corpus
// (the text corpora are copied from the designs and tests by hand).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "chd/chd_client.h"
#include "chd/chd_history.h"
#include "chd/chd_journal.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_file_backend.h"
#include "store_input.h"

namespace fs = std::filesystem;

namespace {

// main refers to this design by name: the paths /H1/I$5, /H2/U1 and /H1/N$3, the property DELAY
// and the primitive TECH. A rename here must be repeated there. H1 reaches HALF through the part
// HALF_P and H2 names the model directly, so the paths cover both routes into the same schematic.
char const* const DESIGN = R"(
model INV_P primitive
  pin A Y
model HALF schematic
  pin X Y S
  inst I$5 prim INV_P
  inst U1 prim INV_P internal UX1
  net N$3 X I$5.A
  prop U1 DELAY real 1.5
  prop I$5.A CAP real 0.02
model TOP schematic
  inst H1 part HALF_P
  inst H2 model HALF
  net CARRY H1.S H2.X
symbol sym
part HALF_P
  pin X Y S
  symbol sym
  interface std
    entry HALF
  interface fast
    entry HALF
    superseded_by std
  prop . VENDOR string "acme"
viewpoint board top TOP
  primitive TECH string cmos
  param VDD real 3.3
  conn_sensitive NETTYPE
ba timing
  annot /H1/I$5 DELAY real 2.25
)";

// Replaces a file of the same name, so a second run refreshes the corpus, but seeds that are no
// longer produced stay in the directory. Binary mode keeps the records byte for byte.
void put(fs::path const& dir, std::string const& name, std::string const& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Gives the type byte that split_store_input turns back into a name: "orvo_part" gives 4. A name
// outside the table gives 0, the index of the first entry.
std::size_t type_index(std::string const& name) {
    for (std::size_t i = 0; i < store_type_count; ++i) {
        if (name == store_types[i])
            return i;
    }
    return 0;
}

}  // namespace

// The tagged-stream seeds need no design and come first. The design is then loaded through a store
// over a memory backend, so the live viewpoint supplies ids, history and journal, and the backend
// supplies the stored content. Returns 2 for a wrong argument count and 1 when the design does not
// load.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_make_seeds CORPUS_DIR\n";
        return 2;
    }
    fs::path const root = argv[1];
    {
        Core_btagstream s;
        s << 42L << Core_rstr("/H1/I$5") << Core_rstr() << Core_uuid(true) << -7L;
        // The leading byte is the script of fuzz_tagstream, where step n reads kind (script + 7n)
        // % 4. Script 0 asks for long, uuid, text, int; script 2 below asks for text, int, long,
        // uuid.
        put(root / "fuzz_tagstream", "values", std::string(1, '\0') + s.bytes());
        put(root / "fuzz_tagstream", "values2", std::string(1, '\2') + s.bytes());
    }
    auto backend = std::make_shared<Pelk_memory_backend>();
    Pelk_store store(backend, "seeds");
    Pelk_store_scope scope(store);
    Orvo_builder_options options;
    options.store = &store;
    Orvo_built_design built;
    Core_status status;
    if (!Orvo_builder(options).load(DESIGN, built, status)) {
        std::cerr << "design did not load\n";
        return 1;
    }
    {
        Chd_master master(built.viewpoint);
        Chd_obj obj(built.viewpoint);
        new Chd_ipc(&obj, Core_rstr("seeds"), false, true);
        int n = 0;
        for (char const* path : {"/H1/I$5", "/H2/U1", "/H1/N$3"}) {
            // The kind is told from the path's text: "N$" means a net, anything else an instance.
            // A path to the net CARRY would therefore be looked up as an instance.
            long kind = std::string(path).find("N$") != std::string::npos
                            ? Orvo_design_viewpoint::REF_NET
                            : Orvo_design_viewpoint::REF_INSTANCE;
            Core_status st;
            Orvo_design_cursor c = built.viewpoint->hier_ref(Core_rstr(path), st,
                                                             Orvo_design_cursor::NULL_DC, kind);
            Chd_passive_id id(c, st, chd__misc_heap);
            Core_btagstream out;
            id.write(out);
            put(root / "fuzz_passive_id", "id" + std::to_string(n++), out.bytes());
        }
        // History entries as a change records them: an object edit, a cleared annotation, the
        // lists and a parameter.
        Chd_client tool(0, 0, Core_rstr("seeds"));
        Core_status st;
        tool.begin_change(st, 0, false);
        tool.change(built.viewpoint->hier_ref(Core_rstr("/H2/U1"), st, Orvo_design_cursor::NULL_DC,
                                              Orvo_design_viewpoint::REF_INSTANCE),
                    Orvo_prop::make_real(Orvo_prop_name("DELAY"), 2.5), false,
                    Chd_client::CHD_CHANGE_PROP, st, false, false);
        // Primitive properties and parameters belong to the viewpoint and not to an object in it,
        // hence the empty cursor here and in the next edit.
        tool.change(Orvo_design_cursor(), Orvo_prop::make_str(Orvo_prop_name("TECH"), "cmos"),
                    false, Chd_client::CHD_ADD_PRIM_PROP, st, false, false);
        tool.change(Orvo_design_cursor(), Orvo_prop::make_int(Orvo_prop_name("VSS"), 0), false,
                    Chd_client::CHD_ADD_PARAM, st, false, false);
        tool.end_change(st);
        // A separate operation without edits: a queue that clears back annotation may be empty.
        tool.begin_change(st, 0, true);
        tool.end_change(st);
        // This refers to the history inside obj, so entries and journal must be written before the
        // block ends.
        Chd_history const& h = obj.history();
        for (std::size_t i = 0; i < h.undo_count(); ++i) {
            Core_btagstream out;
            h.undo_entry(i).write(out);
            put(root / "fuzz_history_entry", "entry" + std::to_string(i), out.bytes());
        }
        // The journal a save would write of that history.
        put(root / "fuzz_journal", "journal0", Chd_journal::of(*built.viewpoint, &h).to_text());
    }
    // Stored content: each stored object first, the objects it names after it.
    std::vector<std::string> paths = backend->paths();
    int n = 0;
    for (std::string const& first : paths) {
        std::string input;
        Pelk_entry e;
        backend->get(first, e);
        // The harness opens the first entry of its input, so each stored object takes that place
        // once. Tokens let content_of_tokens write the records anew after a mutation.
        append_store_input(input, type_index(e.type_name), first, tokens_of_content(e.content));
        for (std::string const& other : paths) {
            // The size is tested before an entry is added, so an input just under 3000 bytes can
            // still grow past it by one entry.
            if (other == first || input.size() > 3000)
                continue;
            Pelk_entry o;
            backend->get(other, o);
            std::string next = input;
            append_store_input(next, type_index(o.type_name), other, tokens_of_content(o.content));
            if (split_store_input(reinterpret_cast<uint8_t const*>(next.data()), next.size()).size() > 4)
                break;
            input = next;
        }
        put(root / "fuzz_store_open", "entry" + std::to_string(n++), input);
    }
    // An entry file as the file backend writes it.
    {
        fs::path const dir = fs::temp_directory_path() / "chd_fuzz_seeds";
        // Clears what an interrupted run may have left, so the backend starts from an empty
        // directory.
        fs::remove_all(dir);
        Pelk_file_backend files(dir.string());
        Pelk_entry e;
        backend->get(paths.front(), e);
        files.put("/f", e);
        std::ifstream in(files.file_of("/f"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string const name = Pelk_file_backend::escape("/design/models/TOP");
        // The harness takes the name length from the first byte modulo 32, so the escaped name
        // must stay shorter than 32 bytes. The top bit is clear here for raw file bytes and set in
        // the next seed for tokens: a 20-byte name would give 0x14 and 0x94.
        put(root / "fuzz_store_file", "entry", std::string(1, static_cast<char>(name.size())) + name + bytes);
        put(root / "fuzz_store_file", "tokens",
            std::string(1, static_cast<char>(0x80 | name.size())) + name + tokens_of_content(bytes));
        fs::remove_all(dir);
    }
    // Releases the design while the store and its scope still stand.
    built.clear();
    return 0;
}
