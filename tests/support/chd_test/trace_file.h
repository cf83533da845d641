// Reading a trace file (chd/chd_trace.h) back for the tests: the whole file parsed as JSON, and
// every event checked against the trace-event format that the viewers read.
#ifndef CHD_TEST_TRACE_FILE_H
#define CHD_TEST_TRACE_FILE_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace chd_test {

using Json = nlohmann::json;

// What is wrong with one event, or "" when it is a well-formed complete ("X") or metadata ("M")
// event of the kinds the trace writes.
inline std::string trace_event_fault(Json const& e) {
    if (!e.is_object())
        return "not an object";
    if (!e.contains("ph") || !e["ph"].is_string())
        return "no ph";
    if (!e.contains("name") || !e["name"].is_string())
        return "no name";
    if (!e.contains("pid") || !e["pid"].is_number_integer())
        return "no integer pid";
    if (!e.contains("tid") || !e["tid"].is_number_integer())
        return "no integer tid";
    if (!e.contains("args") || !e["args"].is_object())
        return "no args object";
    std::string const ph = e["ph"];
    if (ph == "M") {
        std::string const name = e["name"];
        if (name != "process_name" && name != "thread_name")
            return "metadata " + name;
        if (!e["args"].contains("name") || !e["args"]["name"].is_string())
            return "metadata without a name";
        return "";
    }
    if (ph != "X")
        return "ph " + ph;
    if (!e.contains("cat") || !e["cat"].is_string())
        return "no cat";
    if (!e.contains("ts") || !e["ts"].is_number() || e["ts"].get<double>() < 0)
        return "no ts";
    if (!e.contains("dur") || !e["dur"].is_number() || e["dur"].get<double>() < 0)
        return "no dur";
    return "";
}

// Parses the trace at path into events (its traceEvents) and checks each event.
inline ::testing::AssertionResult read_trace(std::string const& path, Json& events) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ::testing::AssertionFailure() << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    Json doc = Json::parse(text.str(), nullptr, false);
    if (doc.is_discarded())
        return ::testing::AssertionFailure() << path << " is not JSON:\n" << text.str();
    if (!doc.is_object() || !doc.contains("traceEvents") || !doc["traceEvents"].is_array())
        return ::testing::AssertionFailure() << path << " has no traceEvents array";
    events = doc["traceEvents"];
    for (Json const& e : events) {
        std::string const fault = trace_event_fault(e);
        if (!fault.empty())
            return ::testing::AssertionFailure() << fault << ": " << e.dump();
    }
    return ::testing::AssertionSuccess();
}

// The complete events of category cat (every category when empty), in the order written.
inline std::vector<Json> trace_spans(Json const& events, std::string const& cat = "") {
    std::vector<Json> out;
    for (Json const& e : events)
        if (e["ph"] == "X" && (cat.empty() || e["cat"] == cat))
            out.push_back(e);
    return out;
}

// inner lies within outer in time (a microsecond of rounding allowed at either end).
inline bool trace_within(Json const& inner, Json const& outer) {
    double const s = inner["ts"], d = inner["dur"], os = outer["ts"], od = outer["dur"];
    return s + 0.001 >= os && s + d <= os + od + 0.001;
}

// The first span of spans that holds e in time, or null.
inline Json const* trace_holder(Json const& e, std::vector<Json> const& spans) {
    for (Json const& s : spans)
        if (trace_within(e, s))
            return &s;
    return nullptr;
}

// The process name that events give pid, or "".
inline std::string trace_process_name(Json const& events, long pid) {
    std::string name;
    for (Json const& e : events)
        if (e["ph"] == "M" && e["name"] == "process_name" && e["pid"] == pid)
            name = e["args"]["name"];
    return name;
}

}  // namespace chd_test

#endif
