// A small design with a distributor, its link, the master and one client, for the tests of the
// change operation. Every test builds its design in a store session of its own, with the fault
// injector reset before and after.
#ifndef CHD_TESTS_CHANGE_FIXTURE_H
#define CHD_TESTS_CHANGE_FIXTURE_H

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_change.h"
#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "../../src/framework/chd_internal_access.h"
#include "chd_test/session_fixture.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk.h"

// Reaches the distributor's install directly, since the phases that call it live elsewhere.
struct Chd_change_test_peer {
    static void install(Chd_obj& obj, Core_status& status) {
        Chd_internal_access::install_prop_changes(obj, status);
    }
    static void set_changes_prepared(Chd_obj& obj, bool on) {
        Chd_internal_access::set_changes_prepared(obj, on);
    }
};

namespace change_test {

// The codes of status, newest first.
inline std::vector<uint32_t> codes(Core_status const& status) {
    std::vector<uint32_t> out;
    for (long i = 0; i < status.count(); ++i) out.push_back(status.code(i));
    return out;
}

// TOP holds a hierarchical instance H1 (with U1 inside) and four primitive instances, one of
// them with a name of LONG_NAME_LENGTH characters (written LONGNAME below).
// Manager 0 ("timing") annotates /U1 and /U3; manager 1 ("layout") annotates /U3; manager 2
// ("spare") has an empty file.
inline std::size_t const LONG_NAME_LENGTH = 300;
inline std::string long_name() {
    return std::string(LONG_NAME_LENGTH, 'L');
}
inline std::string long_path() {
    return "/" + long_name();
}

inline char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model HALF schematic
  pin X Y
  inst U1 prim INV_P
  net N1 X U1.A
  prop U1 DELAY real 1.5

model TOP schematic
  inst H1 model HALF
  inst U1 prim INV_P
  inst U2 prim INV_P
  inst U3 prim INV_P
  inst LONGNAME prim INV_P
  net N1 U1.Y U2.A
  prop U1 DELAY real 1.5
  prop U1 LABEL string first
  prop U1 SIZE int 4
  prop U2 LOCK string keep fixed
  prop U2 NETTYPE string sig
  prop U2 SLD_NAME string s
  prop LONGNAME LOCK string keep fixed

viewpoint board top TOP
  primitive TECH string cmos
  primitive_exception TECH string ttl
  param VDD real 3.3
  conn_sensitive NETTYPE
  sld SLD_NAME

ba timing
  annot /U1 CAP real 0.5
  annot /U3 WIRE string "<annot_deleted>"
  annot /U3 GONE string "<deleted>"
  annot /U3 PLAIN string abc
  annot /U3 EMPTY null

ba layout
  annot /U3 PLAIN string xyz

ba spare
)";

// A client with the default callbacks: the tool's handle on the change operation.
using Tool = Chd_test_tool;

// Sets or clears an environment variable for the life of the object.
class Env_scope {
  public:
    Env_scope(char const* name, char const* value) : name_(name) {
        if (char const* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        set(value);
    }
    ~Env_scope() { set(had_ ? old_.c_str() : nullptr); }
    Env_scope(Env_scope const&) = delete;
    Env_scope& operator=(Env_scope const&) = delete;

  private:
    void set(char const* value) {
        if (value == nullptr) {
            unsetenv(name_.c_str());
        } else {
            setenv(name_.c_str(), value, 1);
        }
    }
    std::string name_;
    bool had_ = false;
    std::string old_;
};

class Change_test : public Chd_session_test {
  protected:
    void SetUp() override {
        std::string text = DESIGN;
        for (std::size_t at = text.find("LONGNAME"); at != std::string::npos;
             at = text.find("LONGNAME")) {
            text.replace(at, 8, long_name());
        }
        ASSERT_TRUE(chd_test::load_text(text, vpt));
        start("cd");
        tool = std::make_unique<Tool>();
    }
    void TearDown() override { end_change_and_release(); }

    Orvo_design_cursor at(std::string const& path) { return cursor_in(vpt, path); }
    Orvo_prop const* annotation(long m, std::string const& path, char const* name) {
        return vpt->ba_mgr(m)->find_prop(Core_rstr(path), Orvo_prop_name(name));
    }
    Chd_change_list* queue() { return obj->change_queue(); }
    long queued() { return queue() == nullptr ? -1 : queue()->nitems(); }
    void install(Core_status& status) { Chd_change_test_peer::install(*obj, status); }
};

}  // namespace change_test

#endif
