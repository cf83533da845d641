// The trace of a model update: its operation, its phases in order, and its clients' passes named
// after the reload callbacks, nested by time.
#include <unistd.h>

#include <gmock/gmock.h>

#include "chd/chd_trace.h"
#include "chd_test/trace_file.h"
#include "reload_fixture.h"

namespace reload_test {
namespace {

using chd_test::Json;
using ::testing::ElementsAre;

class Trace_reload_test : public Reload_test {};

TEST_F(Trace_reload_test, AModelUpdateLeavesItsPhasesAndClients) {
    client("A", 1, 1);
    touch_model("HALF");
    // The process id in the name keeps test processes that run at the same time from writing to
    // one another's trace.
    std::string const path = "/tmp/chd_trace_reload_" + std::to_string(::getpid()) + ".json";
    Core_status status;
    // Tracing starts after touch_model, so what the fixture did beforehand stays out of the trace
    // and the one operation expected below is the reload.
    ASSERT_TRUE(chd_trace_start(path, status));
    reload_models({"HALF"}, status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    ASSERT_TRUE(chd_trace_stop(status));
    Json events;
    ASSERT_TRUE(chd_test::read_trace(path, events));
    std::remove(path.c_str());

    std::vector<Json> const ops = chd_test::trace_spans(events, "operation");
    // An ASSERT, because ops[0] is read from here on and an empty vector would make that
    // undefined.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["name"], "reload");
    std::vector<std::string> phases, clients;
    std::vector<Json> const phase_spans = chd_test::trace_spans(events, "phase");
    for (Json const& p : phase_spans) {
        phases.push_back(p["name"]);
        EXPECT_TRUE(chd_test::trace_within(p, ops[0])) << p.dump();
    }
    EXPECT_THAT(phases, ElementsAre("hand-out", "verify", "pre-notify", "install", "post-notify"));
    for (Json const& c : chd_test::trace_spans(events, "client")) {
        clients.push_back(c["name"]);
        EXPECT_EQ(c["args"]["operation"], "reload");
        EXPECT_NE(chd_test::trace_holder(c, phase_spans), nullptr) << c.dump();
    }
    // A client's span covers its whole pass in a phase, not one call: HALF has two instances, /H1
    // and /H2, yet A has a single pre_notify_reload span. The tool takes part in verification as a
    // client of its own.
    EXPECT_THAT(clients, ElementsAre("A verify_reload", "tool verify_reload", "A pre_notify_reload",
                                     "A post_notify_reload"));
}

}  // namespace
}  // namespace reload_test
