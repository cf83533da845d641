// What the link's tests and benchmarks read of the server that a tool has no use for.
//
// Internal to the link: not installed; the public header only befriends the name.
#ifndef CHD_SRC_IPC_CHD_IPC_INTERNAL_ACCESS_H
#define CHD_SRC_IPC_CHD_IPC_INTERNAL_ACCESS_H

#include "chd/chd_ipc_capnp.h"

struct Chd_ipc_internal_access {
    // Calls the server's process has made on remote distributors so far, each one round trip
    // over its connection (the round trips of ping_slaves included).
    static long round_trips(Chd_ipc_server const& server);
};

#endif
