// A client that records every callback it receives as one line of a shared log.
//
// Lines read "<tag> <callback> <arguments>", for instance "A begin_notify 2 3" (notify type,
// change type), "A pre_notify /I1 x" (cursor path, property name), "A verify_save_vpt 1",
// "A being_deleted 1 7 /I1" (id kind, number, path). An ordering test compares the whole log
// with one expected transcript. Each callback can be made to fail (push a code with the tag as
// its argument), to answer false or true, or to run an action (create or destroy clients, ...)
// after it was logged. The log must outlive the clients that write to it.
#ifndef CHD_TEST_RECORDING_CLIENT_H
#define CHD_TEST_RECORDING_CLIENT_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/orvo/orvo.h"

class Chd_test_log {
  public:
    // Appends line; with a mirror, also writes it (and "\n") to that file descriptor at once, so
    // that the logs of several processes appending to one file keep the order of the calls.
    void add(std::string line);
    void mirror_to(int fd) { mirror_fd_ = fd; }
    std::vector<std::string> const& lines() const { return lines_; }
    // Every line followed by "\n".
    std::string text() const;
    // The lines that start with prefix (e.g. "A " or the lines of one client).
    std::vector<std::string> starting_with(std::string const& prefix) const;
    void clear() { lines_.clear(); }

  private:
    std::vector<std::string> lines_;
    int mirror_fd_ = -1;
};

class Recording_client : public Chd_client {
  public:
    // A client named tag with the given priorities, registered with the current distributor.
    Recording_client(std::string tag, Chd_test_log* log, int pre = 0, int post = 0);
    ~Recording_client() override;

    std::string const& tag() const { return tag_; }

    // The callback named callback pushes code (argument: the tag) onto its status each time
    // it runs; a callback without a status ignores this.
    void fail_in(std::string const& callback, uint32_t code);
    // The callback answers answer instead of its default (verify*, model_used_by_primitive,
    // model_owner_update_needed).
    void answer_in(std::string const& callback, bool answer);
    // Runs action after the callback was logged (and after any failure was pushed).
    void on(std::string const& callback, std::function<void()> action);
    // What model_owner_ref / model_owner_child_ref answer.
    void set_owner_refs(Orvo_model__Ref const& owner, Orvo_model__Ref const& child);

    void begin_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& status) override;
    void end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& status) override;
    void pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                    Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change, bool conn_change,
                    Core_status& status) override;
    void post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                     Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                     bool conn_change, Core_status& status) override;
    bool verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop, Orvo_prop const& new_prop,
                bool point, CHD_CHANGE_TYPE change, bool conn_change, Core_status& status) override;
    void pre_notify_reload(Orvo_design_cursor const& dc, Core_status& status) override;
    void post_notify_reload(Orvo_design_cursor const& dc, Core_status& status) override;
    bool verify_reload(Orvo_valid_model__Ref const& model, Core_status& status) override;
    void register_model_owner(Orvo_model__Ref& model) override;
    void unregister_model_owner(Orvo_model__Ref& model) override;
    void model_owner_update() override;
    bool model_owner_update_needed() override;
    Orvo_model__Ref const& model_owner_ref() override;
    Orvo_model__Ref const& model_owner_child_ref() override;
    void pre_notify_save_vpt(bool flag, Core_status& status) override;
    void post_notify_save_vpt(bool flag, Core_status& status) override;
    bool verify_save_vpt(bool flag, Core_status& status) override;
    void pre_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) override;
    void post_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) override;
    bool verify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) override;
    void being_deleted(Trov_id const& id) override;
    void recover_from_notify_error(Core_status& status) override;
    bool model_used_by_primitive(Orvo_design_cursor const& dc, Orvo_valid_model__Ref const& model,
                                 Core_status& status) override;
    void verify_prim_model_update(Orvo_design_cursor const& dc, Core_status& status) override;
    void verify_implied_part_update(Orvo_design_cursor const& dc, Core_status& status) override;

    // The texts the log uses for a cursor (its path, "-" for a null cursor), a property (its
    // name, "-" for none) and a model (its name, "-" for the null reference).
    static std::string path_of(Orvo_design_cursor const& dc);
    static std::string name_of(Orvo_prop const& prop);
    static std::string name_of(Orvo_valid_model__Ref const& model);

  private:
    // Logs "<tag> <callback>[ <args>]", pushes the armed failure, runs the action.
    void record(char const* callback, std::string const& args, Core_status* status);
    bool answer(char const* callback, bool fallback) const;

    std::string tag_;
    Chd_test_log* log_;
    std::map<std::string, uint32_t> failures_;
    std::map<std::string, bool> answers_;
    std::map<std::string, std::function<void()>> actions_;
    Orvo_model__Ref owner_ref_;
    Orvo_model__Ref child_ref_;
};

#endif
