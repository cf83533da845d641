// Small persistent objects for the object store tests: a "model" with a
// number and a text as content, stored and read back through the tagged
// stream, and a counter of live objects to watch reference counting.
#ifndef TESTS_PLATFORM_PELK_PELK_TEST_OBJECTS_H
#define TESTS_PLATFORM_PELK_PELK_TEST_OBJECTS_H

#include <string>

#include "chd/pelk/pelk.h"

extern Pelk_type_rep const Test_model__Pelk_type_rep;

class Test_model : public Pelk_idable {
  public:
    static long live;  // objects currently alive

    explicit Test_model(Core_rstr const& path) : Pelk_idable(path) { ++live; }
    Test_model(Core_rstr const& path, Pelk_store* store) : Pelk_idable(path, store) { ++live; }
    ~Test_model() override { --live; }

    Pelk_type_rep const* type() const override { return &Test_model__Pelk_type_rep; }

    long number = 0;
    std::string text;

    void write_content(Core_btagstream& out) const override { out << number << Core_rstr(text); }
    bool read_content(Core_btagstream& in, Core_status&) override {
        long n = 0;
        Core_sstr t;
        in >> n >> t;
        if (in.failed())
            return false;  // nothing committed
        number = n;
        text = t.rstr().to_string();
        return true;
    }
};

// The bytes a Test_model with these values writes.
inline std::string test_model_content(long number, std::string const& text) {
    Core_btagstream out;
    out << number << Core_rstr(text);
    return out.bytes();
}

#endif
