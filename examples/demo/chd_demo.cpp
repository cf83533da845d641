// chd_demo: a session of several tools in one process, on two viewpoints of one design.
//
// Usage: chd_demo [design.dsn] [--store FILE]
//   design.dsn: default the shipped examples/designs/cpu_board.dsn
//   FILE: the store file the session works in (made when absent, kept afterwards), or any
//         store location such as a postgresql:// URI; default a new file in the temporary
//         directory, removed at the end
//
// The design is loaded twice: as it is, and as a variant (hot corner, its back-annotation files
// elsewhere). Each load gets its own distributor; one master drives both. Clients of different
// priorities take part: a logger on each distributor, a guard that vetoes out-of-range delays,
// a tool that fails in pre-notification for clock-frequency edits, and a live view of the
// design. The session then runs a timed property change, a vetoed one, edits the library itself
// refuses, and a change that fails in pre-notification so that every client recovers. It then
// saves the viewpoint into the store file, and a second session over the same file opens the
// saved viewpoint by path and reads the edits back. After each step the status is reported
// through the error manager and checked against what should have happened. Exit code: 0 when
// every check held, 1 when one did not, 2 when the design or the store file could not be used.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "chd/chd_change.h"
#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "edit_text.h"
#include "failing_client.h"
#include "live_view_client.h"
#include "logging_client.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"
#include "chd/ui/ui.h"
#include "vetoing_client.h"

#ifndef CHD_DEMO_DESIGN
#define CHD_DEMO_DESIGN "examples/designs/cpu_board.dsn"
#endif

namespace {

std::ostream& out = std::cout;

// ---------------------------------------------------------------------------------------------
// Presentation

void heading(std::string const& title, std::string const& what_it_shows) {
    out << "\n== " << title << "\n   " << what_it_shows << "\n" << std::endl;
}

std::string hex_code(uint32_t code) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << code;
    return s.str();
}

// Writes everything it is given to another stream, each line opened by a prefix: the lines the
// error manager writes to standard error then read as part of the session.
class Prefix_buf : public std::streambuf {
  public:
    Prefix_buf(std::ostream& target, std::string prefix)
        : target_(target), prefix_(std::move(prefix)) {}

  protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return traits_type::not_eof(ch);
        if (at_line_start_)
            target_ << prefix_;
        target_.put(traits_type::to_char_type(ch));
        at_line_start_ = traits_type::to_char_type(ch) == '\n';
        return ch;
    }
    int sync() override {
        target_.flush();
        return 0;
    }

  private:
    std::ostream& target_;
    std::string prefix_;
    bool at_line_start_ = true;
};

// Shows each status the error manager hands to the user interface as one labelled line.
class Demo_message_mgr : public Ui_message_mgr {
  public:
    void post_status(Core_status const& status, long, bool) override {
        if (!status.holds_error() || Chd_obj__p == nullptr)
            return;
        out << "    shown to the user:  " << Chd_obj__p->errmgr().string(status, true) << std::endl;
    }
};

// Prints the codes of status, then reports it through the error manager of the current
// distributor: earlier messages (standard error, here prefixed) and the top one (the message
// manager).
void report(Core_status const& status) {
    if (!status.holds_error()) {
        out << "  status: no error" << std::endl;
        return;
    }
    out << "  status codes, oldest first:";
    for (long i = status.count() - 1; i >= 0; --i) out << " " << hex_code(status.code(i));
    out << "\n  reported through the error manager:" << std::endl;
    if (Chd_obj__p == nullptr)
        return;
    Prefix_buf prefixed(out, "    earlier message:    ");
    std::streambuf* saved = std::cerr.rdbuf(&prefixed);
    Chd_obj__p->report(status);
    std::cerr.flush();
    std::cerr.rdbuf(saved);
}

// ---------------------------------------------------------------------------------------------
// Expectations: every step says what should have happened; the exit code tells CI.

class Checks {
  public:
    void expect(bool held, std::string const& what) {
        out << (held ? "  [ok] " : "  [UNEXPECTED] ") << what << std::endl;
        if (!held)
            ++failed_;
        ++total_;
    }
    int failed() const { return failed_; }
    int total() const { return total_; }

  private:
    int failed_ = 0;
    int total_ = 0;
};

bool has_message(Core_status const& status, uint32_t code, std::string const& arg0) {
    for (long i = 0; i < status.count(); ++i) {
        if (status.code(i) == code && status.arg_text(i, 0) == arg0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Loading

// The variant: the same design for a hot corner, with its back-annotation files in a place of
// their own (two live objects of one session cannot share a store path).
std::string make_variant(std::string const& text) {
    std::istringstream in(text);
    std::ostringstream variant;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ba ", 0) == 0) {
            std::size_t at = line.find(" file ");
            if (at != std::string::npos)
                line.insert(at + 6, "/variant");
        }
        if (line.find("param TEMP ") != std::string::npos)
            line = "  param TEMP real 85";
        if (line.find("param CORNER ") != std::string::npos)
            line = "  param CORNER string slow";
        variant << line << "\n";
    }
    return variant.str();
}

bool read_file(std::string const& path, std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return true;
}

Orvo_design_viewpoint__Ref load(std::string const& text, std::string const& library) {
    Orvo_builder_options options;
    options.library = library;
    Orvo_builder builder(options);
    Orvo_built_design built;
    Core_status status;
    if (!builder.load(text, built, status)) {
        out << "  the design could not be loaded at " << library << ":" << std::endl;
        for (long i = status.count() - 1; i >= 0; --i)
            out << "    line " << status.arg_text(i, 0) << ": " << status.arg_text(i, 1)
                << std::endl;
        return Orvo_design_viewpoint__Ref();
    }
    return built.viewpoint;
}

void describe(Orvo_design_viewpoint__Ref const& vpt, std::string const& library) {
    Core_sbuf temp;
    Orvo_prop_list& params = vpt->global_params();
    out << "  " << library << ": viewpoint on top model " << vpt->top_model()->name() << ", "
        << vpt->ba_mgr_count() << " attached back-annotation manager(s), parameters";
    for (long i = 0; i < params.count(); ++i) {
        Orvo_prop const* p = params.at(i);
        out << " " << p->get_prop_name().str() << "=" << p->value_text(temp);
    }
    out << std::endl;
}

Orvo_design_cursor find_object(Orvo_design_viewpoint__Ref const& vpt, std::string const& path) {
    Core_status status;
    Orvo_design_cursor dc = vpt->hier_ref(Core_rstr(path), status, Orvo_design_cursor::NULL_DC,
                                          Orvo_design_viewpoint::REF_INSTANCE);
    if (dc.is_valid())
        return dc;
    status.reset();
    return vpt->hier_ref(Core_rstr(path), status, Orvo_design_cursor::NULL_DC,
                         Orvo_design_viewpoint::REF_NET);
}

std::string shown_by(Orvo_design_viewpoint__Ref const& vpt, std::string const& path,
                     std::string const& property) {
    Orvo_design_cursor dc = find_object(vpt, path);
    if (!dc.is_valid())
        return "(no such object)";
    return chd_examples::current_value(dc, property);
}

// ---------------------------------------------------------------------------------------------
// The session

// The editor: the tool the designer types into. It starts every operation and otherwise takes
// the library's defaults (accepts everything, is told nothing).
class Editor : public Chd_client {
  public:
    Editor() : Chd_client(0, 0, "editor") {}
};

// Back-annotation manager the edits go to: index 0 of the viewpoint ("timing" in cpu_board).
long const EDIT_MGR = 0;

// The store file every session of the demo shares; null with the reason printed when it cannot
// be used.
std::shared_ptr<Pelk_backend> open_store_file(std::string const& file) {
    Core_status status;
    // A store file, or any other location: a postgresql:// URI puts the session on a team's
    // server.
    std::shared_ptr<Pelk_backend> backend = pelk_open_backend(file, status);
    if (!backend) {
        Core_strrgy_stk catalogues;
        out << "  the store file cannot be used: " << catalogues.format(status, true).std_string()
            << std::endl;
    }
    return backend;
}

class Session {
  public:
    Session(std::string design_path, std::string store_file)
        : design_path_(std::move(design_path)),
          store_file_(std::move(store_file)),
          backend_(open_store_file(store_file_)),
          store_(backend_, "chd demo") {}
    ~Session();
    int run();

  private:
    bool load_designs();
    bool has_session_objects() const;
    void start_tools();
    void timed_change();
    void vetoed_change();
    void refused_edits();
    void failing_change();
    void save_and_read_back();
    void finish();

    // One change operation of the editor on the current distributor: every edit is (path,
    // property as it is to be); the final status is reported.
    Core_status change(std::vector<std::pair<std::string, Orvo_prop>> const& edits);
    bool no_open_operation() const;

    std::string design_path_;
    std::string store_file_;
    Checks checks_;
    Demo_message_mgr message_mgr_;
    Ui_message_mgr* saved_message_mgr_ = nullptr;

    // Declared in the order they must be built; destroyed in reverse.
    std::shared_ptr<Pelk_backend> backend_;
    Pelk_store store_;
    Pelk_store_scope store_scope_{store_};
    Orvo_design_viewpoint__Ref design_;
    Orvo_design_viewpoint__Ref variant_;
    std::unique_ptr<Chd_master> master_;
    std::unique_ptr<Chd_obj> variant_cd_;
    std::unique_ptr<Logging_client> variant_logger_;
    std::unique_ptr<Failing_client> netlist_writer_;
    std::unique_ptr<Chd_obj> design_cd_;
    std::unique_ptr<Editor> editor_;
    std::unique_ptr<Logging_client> design_logger_;
    std::unique_ptr<Vetoing_client> guard_;
    std::unique_ptr<Live_view_client> view_;
};

Session::~Session() {
    // Clients leave before their distributors, distributors (with their links) before the master.
    view_.reset();
    guard_.reset();
    design_logger_.reset();
    editor_.reset();
    netlist_writer_.reset();
    variant_logger_.reset();
    design_cd_.reset();
    variant_cd_.reset();
    master_.reset();
    if (saved_message_mgr_ != nullptr)
        ui__message_mgr_p = saved_message_mgr_;
}

bool Session::load_designs() {
    heading("1. Loading the design twice",
            "Two viewpoints of one design live in this process: the design as shipped and a "
            "variant\n   for a hot corner. Each will get a distributor of its own.");
    std::string text;
    if (!read_file(design_path_, text)) {
        out << "  cannot read " << design_path_ << std::endl;
        return false;
    }
    out << "  design file: " << design_path_ << "\n  store file:  " << store_file_
        << " (SQLite; every object of the design is written there)" << std::endl;
    design_ = load(text, "/design");
    variant_ = load(make_variant(text), "/variant");
    if (design_.null() || variant_.null())
        return false;
    describe(design_, "/design ");
    describe(variant_, "/variant");
    return has_session_objects();
}

// The steps edit these objects; a design without them cannot play the session.
bool Session::has_session_objects() const {
    static char const* const needed[][2] = {
        {"/CLK1/U1", "DELAY"}, {"/CLK1/U2", "DELAY"}, {"/SYSCLK", "FREQ"}, {"/", "TITLE"}};
    bool all = true;
    for (auto const& n : needed) {
        if (find_object(design_, n[0]).is_valid() && shown_by(design_, n[0], n[1]) != "(absent)")
            continue;
        out << "  the design has no " << n[0] << " with a " << n[1]
            << " property; the session needs it" << std::endl;
        all = false;
    }
    if (design_->ba_mgr_count() <= EDIT_MGR) {
        out << "  the design has no attached back-annotation manager for the edits" << std::endl;
        all = false;
    }
    if (find_object(design_, "/MEM").is_null()) {
        out << "  the design has no /MEM; the session needs it" << std::endl;
        all = false;
    }
    return all;
}

void Session::start_tools() {
    heading("2. Tools join the session",
            "One master; a distributor per viewpoint, each with a link to the master. Clients "
            "register\n   with the distributor current when they are built, under a "
            "pre-notification and a\n   post-notification priority (1 first, 0 = not told).");
    saved_message_mgr_ = ui__message_mgr_p;
    ui__message_mgr_p = &message_mgr_;

    master_ = std::make_unique<Chd_master>(design_);
    variant_cd_ = std::make_unique<Chd_obj>(variant_);
    new Chd_ipc(variant_cd_.get(), "variant", false, true);  // owned by the distributor
    variant_logger_ = std::make_unique<Logging_client>(1, 1, "variant-logger", out);
    netlist_writer_ = std::make_unique<Failing_client>(2, 2, "netlist-writer", "FREQ", out);

    design_cd_ = std::make_unique<Chd_obj>(design_);  // now the current distributor
    new Chd_ipc(design_cd_.get(), "design", false, true);
    editor_ = std::make_unique<Editor>();
    design_logger_ = std::make_unique<Logging_client>(1, 1, "design-logger", out);
    guard_ = std::make_unique<Vetoing_client>(0, 0, "timing-guard", "DELAY", 0.0, 1.0, out);
    view_ = std::make_unique<Live_view_client>(0, 3, "schematic-view", design_, out);

    out << "  distributor  client          pre post  role\n"
           "  variant      variant-logger    1    1  logs every callback\n"
           "  variant      netlist-writer    2    2  fails in pre-notification for FREQ edits\n"
           "  design       editor            0    0  starts the operations\n"
           "  design       design-logger     1    1  logs every callback\n"
           "  design       timing-guard      0    0  vetoes DELAY values outside 0 to 1\n"
           "  design       schematic-view    0    3  keeps a live view of the design\n"
        << "  The master walks the distributors in the order their links registered: variant, "
           "design.\n  Operations start on the current distributor: design.\n"
        << "  The live view at the start:" << std::endl;
    view_->watch("/CLK1/U1", "DELAY");
    view_->watch("/CLK1/U2", "DELAY");
    view_->watch("/SYSCLK", "FREQ");
    view_->print_view();
    checks_.expect(Chd_obj__p == design_cd_.get(), "the design's distributor is the current one");
}

Core_status Session::change(std::vector<std::pair<std::string, Orvo_prop>> const& edits) {
    Core_status status;
    editor_->begin_change(status, EDIT_MGR, false);
    if (status.holds_error()) {
        report(status);
        return status;
    }
    for (auto const& edit : edits) {
        Orvo_design_cursor dc = find_object(design_, edit.first);
        out << "  editor queues " << edit.first << " " << edit.second.get_prop_name().str() << " = "
            << chd_examples::value_of(edit.second) << std::endl;
        editor_->change(dc, edit.second, false, Chd_client::CHD_CHANGE_PROP, status, false, false);
        if (status.holds_error()) {
            report(status);
            editor_->flush_change_queue();
            return status;
        }
    }
    out << "  editor ends the change: the library runs verify, pre-notify, install, "
           "post-notify"
        << std::endl;
    editor_->end_change(status);
    report(status);
    return status;
}

bool Session::no_open_operation() const {
    return design_cd_->change_queue() == nullptr && variant_cd_->change_queue() == nullptr;
}

void Session::timed_change() {
    heading("3. A property change, with the timing transcript on",
            "Two delays change. Every client of both distributors verifies both edits, the "
            "clients with a\n   priority are told before and after the install, and the live "
            "view reads the new values.\n   Lines starting with '#' are the library's CPU-time "
            "transcript.");
    design_cd_->enable_timer();
    Core_status status = change({{"/CLK1/U1", Orvo_prop::make_real("DELAY", 0.42)},
                                 {"/CLK1/U2", Orvo_prop::make_real("DELAY", 0.41)}});
    design_cd_->disable_timer();
    checks_.expect(!status.holds_error(), "the change went through without error");
    checks_.expect(
        view_->shown("/CLK1/U1", "DELAY") == "0.42" && view_->shown("/CLK1/U2", "DELAY") == "0.41",
        "the live view shows both new delays");
    checks_.expect(shown_by(design_, "/CLK1/U1", "DELAY") == "0.42",
                   "the design's viewpoint holds the new delay");
    checks_.expect(no_open_operation(), "no change operation is left open");
}

void Session::vetoed_change() {
    heading("4. A vetoed change",
            "The timing guard rejects a delay of 2.5 in verification. Nothing is installed and "
            "nobody\n   is pre- or post-notified; the library names the property and the client.");
    long view_updates_before = view_->last_update_count();
    Core_status status = change({{"/CLK1/U1", Orvo_prop::make_real("DELAY", 2.5)}});
    checks_.expect(status.code() == CHD_CHANGE_REJECTED && status.arg_text(0, 0) == "DELAY" &&
                       status.arg_text(0, 1) == "timing-guard",
                   "the status says the DELAY change was rejected by timing-guard");
    checks_.expect(guard_->vetoes() == 1, "the guard vetoed once");
    checks_.expect(shown_by(design_, "/CLK1/U1", "DELAY") == "0.42" &&
                       view_->shown("/CLK1/U1", "DELAY") == "0.42",
                   "the delay is still 0.42 in the design and in the view");
    checks_.expect(view_updates_before == view_->last_update_count(),
                   "the live view was not told of anything");
    checks_.expect(no_open_operation(), "no change operation is left open");
}

void Session::refused_edits() {
    heading("5. Edits the library refuses",
            "Before anything is distributed, the library checks each edit against the "
            "viewpoint: a fixed\n   property and a property that does not exist are refused "
            "when queued, and an operation\n   left with no edit is discarded.");
    long logged_before = design_logger_->calls() + variant_logger_->calls();
    Core_status status;
    out << "  editor begins a change operation" << std::endl;
    editor_->begin_change(status, EDIT_MGR, false);
    report(status);

    out << "  editor queues / TITLE = \"cpu board rev B\" (TITLE is fixed on the board)"
        << std::endl;
    editor_->change(find_object(design_, "/"), Orvo_prop::make_str("TITLE", "cpu board rev B"),
                    false, Chd_client::CHD_CHANGE_PROP, status, false, false);
    report(status);
    checks_.expect(status.code() == CHD_FIXED_PROP && status.arg_text(0, 0) == "TITLE",
                   "the fixed TITLE is refused");

    status.reset();
    out << "  editor queues /MEM SPEED = 100 (MEM has no SPEED property to change)" << std::endl;
    editor_->change(find_object(design_, "/MEM"), Orvo_prop::make_int("SPEED", 100), false,
                    Chd_client::CHD_CHANGE_PROP, status, false, false);
    report(status);
    checks_.expect(status.code() == CHD_PROP_NOT_FOUND && status.arg_text(0, 0) == "SPEED",
                   "the change of a missing property is refused");

    status.reset();
    out << "  editor ends the change with nothing queued" << std::endl;
    editor_->end_change(status);
    report(status);
    checks_.expect(status.code() == CHD_NOTHING_QUEUED, "the empty operation is discarded");
    checks_.expect(design_logger_->calls() + variant_logger_->calls() == logged_before,
                   "no client was called");
    checks_.expect(no_open_operation(), "no change operation is left open");
}

void Session::failing_change() {
    heading("6. A change that fails in pre-notification",
            "The netlist writer (variant) cannot follow a change of the clock frequency and "
            "fails while\n   it is pre-notified. Nothing is installed; the master asks every "
            "client of every\n   distributor to recover, and the status says how recovery went.");
    Core_status status = change({{"/SYSCLK", Orvo_prop::make_real("FREQ", 33e6)}});
    checks_.expect(has_message(status, CHD_PRE_NOTIFY_FAILED, "netlist-writer") &&
                       status.contains(FAILING_CLIENT_CANNOT_FOLLOW),
                   "the status holds the writer's failure and names it as the failing client");
    checks_.expect(status.code() == CHD_RECOVERY_DONE, "every client recovered");
    checks_.expect(netlist_writer_->recoveries() == 1 && variant_logger_->recoveries() == 1 &&
                       design_logger_->recoveries() == 1,
                   "clients of both distributors were asked to recover");
    checks_.expect(shown_by(design_, "/SYSCLK", "FREQ") == view_->shown("/SYSCLK", "FREQ") &&
                       view_->shown("/SYSCLK", "FREQ") == "25000000",
                   "the frequency is unchanged in the design and in the view");
    checks_.expect(no_open_operation(), "no change operation is left open");
}

void Session::save_and_read_back() {
    heading("7. Saving, and a second session reading the edits back",
            "The editor saves the viewpoint: the save writes it and, in one transaction, the "
            "back-annotation\n   managers that hold the installed edits. A second session "
            "over the same store file\n   (as another tool in another process would) opens the "
            "saved viewpoint by its path.");
    Core_status status;
    out << "  editor saves the viewpoint " << design_->do_pathname() << std::endl;
    editor_->save_vpt(false, status);
    report(status);
    checks_.expect(!status.holds_error() && design_->completed_saves() == 1,
                   "the save went through without error");

    Core_status open_status;
    std::shared_ptr<Pelk_backend> other_backend = open_store_file(store_file_);
    if (!other_backend) {
        checks_.expect(false, "a second session opens the store file");
        return;
    }
    Pelk_store second(other_backend, "second session");
    Pelk_store_scope scope(second);
    Orvo_design_viewpoint__Ref saved =
        Pelk_ref_cast<Orvo_design_viewpoint>(second.open(design_->do_pathname(), open_status));
    if (saved.null()) {
        report(open_status);
        checks_.expect(false, "the second session opens the saved viewpoint");
        return;
    }
    out << "  the second session reads:";
    for (auto const& w : {std::make_pair("/CLK1/U1", "DELAY"), std::make_pair("/CLK1/U2", "DELAY"),
                          std::make_pair("/SYSCLK", "FREQ")}) {
        out << "  " << w.first << " " << w.second << " = " << shown_by(saved, w.first, w.second);
    }
    out << std::endl;
    checks_.expect(shown_by(saved, "/CLK1/U1", "DELAY") == "0.42" &&
                       shown_by(saved, "/CLK1/U2", "DELAY") == "0.41",
                   "the second session sees both installed delays");
    checks_.expect(shown_by(saved, "/SYSCLK", "FREQ") == "25000000",
                   "and the frequency whose change failed as it was");

    // The first session holds the viewpoint's lock since its first change.
    Core_status lock_status;
    Pelk_lock_ptr lock = saved->lock(0, lock_status, 0, 0);
    out << "  the second session asks for the viewpoint's lock:" << std::endl;
    report(lock_status);
    checks_.expect(lock.null() && lock_status.code() == PELK_LOCKED &&
                       lock_status.arg_text(0, 1) == "chd demo",
                   "the lock is refused: the first session holds it");
}

void Session::finish() {
    heading("8. End of the session", "The live view as it stands, and the outcome.");
    view_->print_view();
    // The variant's distributor ran every phase over its copy of each queue; a copied item
    // designates the object it was queued on, in the design, and the design's edits are
    // installed once. Shown, not checked: it is how the copies work today.
    out << "  The variant's distributor took part in every phase over its copies of the edits;\n"
           "  they designate the design's objects and were installed there, so the variant\n"
           "  itself still shows /CLK1/U1 DELAY = "
        << shown_by(variant_, "/CLK1/U1", "DELAY")
        << " and /CLK1/U2 DELAY = " << shown_by(variant_, "/CLK1/U2", "DELAY") << std::endl;
    out << "\n"
        << checks_.total() - checks_.failed() << " of " << checks_.total() << " checks held: "
        << (checks_.failed() == 0 ? "the session behaved as expected."
                                  : "the session did NOT behave as expected.")
        << std::endl;
}

int Session::run() {
    out << "chd demo: several tools share two viewpoints of one design in one process."
        << std::endl;
    if (!backend_)
        return 2;
    if (!load_designs())
        return 2;
    start_tools();
    timed_change();
    vetoed_change();
    refused_edits();
    failing_change();
    save_and_read_back();
    finish();
    return checks_.failed() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string design = CHD_DEMO_DESIGN;
    std::string store_file;
    bool design_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--store" && i + 1 < argc) {
            store_file = argv[++i];
        } else if (!design_given && arg.rfind("--", 0) != 0) {
            design = arg;
            design_given = true;
        } else {
            std::cerr << "usage: chd_demo [design.dsn] [--store FILE]" << std::endl;
            return 2;
        }
    }
    // Without --store: a file of this run's own, removed when the session is over.
    bool const temporary = store_file.empty();
    if (temporary) {
        std::error_code ec;
        store_file = (std::filesystem::temp_directory_path(ec) /
                      ("chd_demo-" + std::to_string(getpid()) + ".store"))
                         .string();
    }
    int code = 0;
    {
        Session session(design, store_file);
        code = session.run();
    }
    if (temporary) {
        std::error_code ec;
        for (char const* suffix : {"", "-wal", "-shm", "-owners"})
            std::filesystem::remove(store_file + suffix, ec);
    }
    return code;
}
