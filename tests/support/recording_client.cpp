/*
 * Turns the notifications a client receives into lines of text in a log, and lets a test script
 * how the client reacts. Each callback here passes its name and an argument string to record(),
 * which logs the line, then pushes a scripted failure into the status, then runs a scripted
 * action. The scripts are keyed by callback name, so the name given to fail_in(), answer_in() or
 * on() must be spelt as in the callback. Callbacks that return a bool look it up before they call
 * record(), because the action may destroy the client.
 */
#include "chd_test/recording_client.h"

#include <unistd.h>

#include "chd/core/core.h"

// The mirror is written with ::write(), past any stdio buffer, so a mirrored line has left the
// process before the caller goes on. A negative mirror_fd_ means no mirror.
void Chd_test_log::add(std::string line) {
    if (mirror_fd_ >= 0) {
        std::string const text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t const n = ::write(mirror_fd_, text.data() + done, text.size() - done);
            // An error or a zero result ends the mirroring of this line without a retry; the line
            // is still stored below.
            if (n <= 0)
                break;
            // A write may take part of the text: if 10 of 25 bytes went out, the next round starts
            // at offset 10 with 15 left.
            done += static_cast<std::size_t>(n);
        }
    }
    lines_.push_back(std::move(line));
}

// Ends each line with a line feed, the last one included: "a" and "b" give "a\nb\n", and an empty
// log gives "".
std::string Chd_test_log::text() const {
    std::string all;
    for (auto const& line : lines_) all += line + "\n";
    return all;
}

std::vector<std::string> Chd_test_log::starting_with(std::string const& prefix) const {
    std::vector<std::string> some;
    for (auto const& line : lines_) {
        // A line shorter than prefix compares unequal, and an empty prefix matches every line.
        if (line.compare(0, prefix.size(), prefix) == 0)
            some.push_back(line);
    }
    return some;
}

// The base class is built before the members, so tag is still whole when Core_rstr reads it and is
// moved into tag_ only afterwards.
Recording_client::Recording_client(std::string tag, Chd_test_log* log, int pre, int post)
    : Chd_client(pre, post, Core_rstr(tag)), tag_(std::move(tag)), log_(log) {}

Recording_client::~Recording_client() = default;

// The code stays in force for every later call of the callback, until another fail_in() for the
// same name replaces it.
void Recording_client::fail_in(std::string const& callback, uint32_t code) {
    failures_[callback] = code;
}

// Has an effect only on callbacks that ask answer(); the failure and the answer of a verify
// callback are set independently.
void Recording_client::answer_in(std::string const& callback, bool answer) {
    answers_[callback] = answer;
}

void Recording_client::on(std::string const& callback, std::function<void()> action) {
    actions_[callback] = std::move(action);
}

void Recording_client::set_owner_refs(Orvo_model__Ref const& owner, Orvo_model__Ref const& child) {
    owner_ref_ = owner;
    child_ref_ = child;
}

// A null cursor gives "-", so the argument keeps its place in the log line.
std::string Recording_client::path_of(Orvo_design_cursor const& dc) {
    if (dc.is_null())
        return "-";
    Core_sbuf buf;
    dc.pathname(buf, false);
    return buf.rstr().to_string();
}

std::string Recording_client::name_of(Orvo_prop const& prop) {
    if (prop.get_prop_name().null())
        return "-";
    return prop.get_prop_name().str();
}

std::string Recording_client::name_of(Orvo_valid_model__Ref const& model) {
    if (model.null())
        return "-";
    return model->name().to_string();
}

// Callers must not touch a member after this returns, since the action may have destroyed the
// client. The line is logged first, so lines that the action causes come after it.
void Recording_client::record(char const* callback, std::string const& args, Core_status* status) {
    if (log_ != nullptr)
        log_->add(tag_ + " " + callback + (args.empty() ? "" : " " + args));
    auto failure = failures_.find(callback);
    // Callbacks without a status pass null, and a failure scripted for them has no effect.
    if (status != nullptr && failure != failures_.end())
        status->push(failure->second, tag_);
    auto action = actions_.find(callback);
    if (action == actions_.end())
        return;
    // The action may destroy this client: copy it out before running it.
    std::function<void()> run = action->second;
    run();
}

bool Recording_client::answer(char const* callback, bool fallback) const {
    auto it = answers_.find(callback);
    return it == answers_.end() ? fallback : it->second;
}

namespace {

std::string num(long n) {
    return std::to_string(n);
}

// Names the property from new_prop, or from old_prop when the new one has no name. If neither has
// one, name_of() gives "-".
std::string edit_args(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                      Orvo_prop const& new_prop) {
    Orvo_prop const& named = new_prop.get_prop_name().null() ? old_prop : new_prop;
    return Recording_client::path_of(dc) + " " + Recording_client::name_of(named);
}

}  // namespace

// The enum values are logged as plain numbers, so an expected line holds the notify number and
// then the change number.
void Recording_client::begin_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change,
                                    Core_status& status) {
    record("begin_notify", num(notify) + " " + num(change), &status);
}

void Recording_client::end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change,
                                  Core_status& status) {
    record("end_notify", num(notify) + " " + num(change), &status);
}

// The unnamed parameters are left out of the log line, which shows just the cursor's path and the
// property name.
void Recording_client::pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                  Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool,
                                  Core_status& status) {
    record("pre_notify", edit_args(dc, old_prop, new_prop), &status);
}

void Recording_client::post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                   Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool,
                                   Core_status& status) {
    record("post_notify", edit_args(dc, old_prop, new_prop), &status);
}

bool Recording_client::verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                              Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool,
                              Core_status& status) {
    bool const result = answer("verify", true);
    record("verify", edit_args(dc, old_prop, new_prop), &status);
    return result;
}

void Recording_client::pre_notify_reload(Orvo_design_cursor const& dc, Core_status& status) {
    record("pre_notify_reload", path_of(dc), &status);
}

void Recording_client::post_notify_reload(Orvo_design_cursor const& dc, Core_status& status) {
    record("post_notify_reload", path_of(dc), &status);
}

bool Recording_client::verify_reload(Orvo_valid_model__Ref const& model, Core_status& status) {
    bool const result = answer("verify_reload", true);
    record("verify_reload", name_of(model), &status);
    return result;
}

// The base class registers first, so the line is logged once that call has returned and names the
// model as it then stands.
void Recording_client::register_model_owner(Orvo_model__Ref& model) {
    Chd_client::register_model_owner(model);
    record("register_model_owner", name_of(Orvo_valid_model__Ref(model)), nullptr);
}

void Recording_client::unregister_model_owner(Orvo_model__Ref& model) {
    Chd_client::unregister_model_owner(model);
    record("unregister_model_owner", name_of(Orvo_valid_model__Ref(model)), nullptr);
}

void Recording_client::model_owner_update() {
    record("model_owner_update", "", nullptr);
}

// Unlike the verify callbacks, which default to true, this one says false unless a test scripts
// otherwise.
bool Recording_client::model_owner_update_needed() {
    bool const result = answer("model_owner_update_needed", false);
    record("model_owner_update_needed", "", nullptr);
    return result;
}

Orvo_model__Ref const& Recording_client::model_owner_ref() {
    Orvo_model__Ref const& result = owner_ref_;
    record("model_owner_ref", "", nullptr);
    return result;
}

Orvo_model__Ref const& Recording_client::model_owner_child_ref() {
    Orvo_model__Ref const& result = child_ref_;
    record("model_owner_child_ref", "", nullptr);
    return result;
}

void Recording_client::pre_notify_save_vpt(bool flag, Core_status& status) {
    record("pre_notify_save_vpt", num(flag), &status);
}

void Recording_client::post_notify_save_vpt(bool flag, Core_status& status) {
    record("post_notify_save_vpt", num(flag), &status);
}

bool Recording_client::verify_save_vpt(bool flag, Core_status& status) {
    bool const result = answer("verify_save_vpt", true);
    record("verify_save_vpt", num(flag), &status);
    return result;
}

void Recording_client::pre_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) {
    record("pre_notify_conn_ba", num(change), &status);
}

void Recording_client::post_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) {
    record("post_notify_conn_ba", num(change), &status);
}

bool Recording_client::verify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) {
    bool const result = answer("verify_conn_ba", true);
    record("verify_conn_ba", num(change), &status);
    return result;
}

// The path is added only when there is one, so a line has two or three arguments: kind, number and
// perhaps path.
void Recording_client::being_deleted(Trov_id const& id) {
    std::string args = num(id.kind()) + " " + num(id.number());
    if (!id.path().empty())
        args += " " + id.path();
    record("being_deleted", args, nullptr);
}

void Recording_client::recover_from_notify_error(Core_status& status) {
    record("recover_from_notify_error", "", &status);
}

bool Recording_client::model_used_by_primitive(Orvo_design_cursor const& dc,
                                               Orvo_valid_model__Ref const& model,
                                               Core_status& status) {
    bool const result = answer("model_used_by_primitive", false);
    record("model_used_by_primitive", path_of(dc) + " " + name_of(model), &status);
    return result;
}

void Recording_client::verify_prim_model_update(Orvo_design_cursor const& dc, Core_status& status) {
    record("verify_prim_model_update", path_of(dc), &status);
}

void Recording_client::verify_implied_part_update(Orvo_design_cursor const& dc,
                                                  Core_status& status) {
    record("verify_implied_part_update", path_of(dc), &status);
}
