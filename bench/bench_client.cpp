/*
 * Callbacks that each add exactly one to calls, so a benchmark can check an operation by its
 * total: 3 (K + 2) per client, or 9 for a single edit.
 */
#include "bench_client.h"

Bench_client::Bench_client(int pre, int post) : Chd_client(pre, post, "bench") {}

// Comes once per phase, not per edit; with end_notify it makes the 2 in K + 2.
void Bench_client::begin_notify(CHD_NOTIFY_TYPE, CHD_CHANGE_TYPE, Core_status&) {
    ++calls;
}

void Bench_client::end_notify(CHD_NOTIFY_TYPE, CHD_CHANGE_TYPE, Core_status&) {
    ++calls;
}

bool Bench_client::verify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                          CHD_CHANGE_TYPE, bool, Core_status&) {
    ++calls;
    // The expected total counts pre- and post-notification of every edit, so none may be refused
    // here.
    return true;
}

void Bench_client::pre_notify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                              CHD_CHANGE_TYPE, bool, Core_status&) {
    ++calls;
}

void Bench_client::post_notify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                               CHD_CHANGE_TYPE, bool, Core_status&) {
    ++calls;
}
