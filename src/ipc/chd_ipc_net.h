// Addresses, sockets and the shared secret of the process link. Internal to the link.
#ifndef CHD_SRC_IPC_CHD_IPC_NET_H
#define CHD_SRC_IPC_CHD_IPC_NET_H

#include <kj/async-io.h>

#include <string>

#include "core/core_status.h"

struct Chd_ipc_address {
    bool tcp = false;
    std::string where;  // the socket's path, or "HOST:PORT"
    std::string text() const { return (tcp ? "tcp:" : "unix:") + where; }
};

// False with CHD_IPC_BAD_ADDRESS and CHD_FAILED for an empty or unusable address.
bool chd_ipc_parse_address(std::string const& text, Chd_ipc_address& out, Core_status& status);

// The secret in file (its first line). False with CHD_IPC_BAD_SECRET_FILE (file, reason) and
// CHD_FAILED when the file cannot be read, is open to other users or holds too short a secret.
// The secret itself never appears in a message.
bool chd_ipc_read_secret(std::string const& file, std::string& out, Core_status& status);

// Compares in time that depends only on the lengths, not on where the texts differ.
bool chd_ipc_same_secret(std::string const& expected, kj::ArrayPtr<const kj::byte> given);

// A listening Unix socket at path, mode 0600. A socket file nobody answers on is replaced; any
// other file is left alone. -1 with reason when it cannot.
int chd_ipc_listen_unix(std::string const& path, std::string& reason);

// Who is on the other side of stream, for messages: the process id of a Unix peer, the address of
// a TCP one.
std::string chd_ipc_describe_peer(kj::AsyncIoStream& stream, Chd_ipc_address const& local);

#endif
