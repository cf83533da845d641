// Addresses, sockets and the shared secret of the process link. Internal to the link.
#ifndef CHD_SRC_IPC_CHD_IPC_NET_H
#define CHD_SRC_IPC_CHD_IPC_NET_H

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <string>

#include "chd/core/core_status.h"

struct Chd_ipc_address {
    bool tcp = false;   // TCP, plain or under TLS
    bool tls = false;
    std::string where;  // the socket's path, or "HOST:PORT"
    std::string text() const { return (tls ? "tls:" : tcp ? "tcp:" : "unix:") + where; }
    // HOST without the brackets of an IPv6 address.
    std::string host() const;
    // HOST is a loopback address ("localhost", 127.0.0.0/8, ::1): traffic stays on this machine.
    bool loopback() const;
};

// False with CHD_IPC_BAD_ADDRESS and CHD_FAILED for an unusable address; an empty one is the
// default socket (or CHD_IPC_BAD_SOCKET_DIR when its directory cannot be used).
bool chd_ipc_parse_address(std::string const& text, Chd_ipc_address& out, Core_status& status);

// False with CHD_IPC_PLAIN_TCP_REFUSED and CHD_FAILED for plain TCP beyond loopback that the
// options do not allow.
bool chd_ipc_plain_tcp_allowed(Chd_ipc_address const& addr, bool allowed, Core_status& status);

// Who is at the other end of a Unix socket. Answers true when the peer may use the link (the same
// user, or a member of allowed_gid when it is not -1); otherwise false with its uid in uid (-1
// when its credentials cannot be read).
bool chd_ipc_peer_allowed(int fd, long allowed_gid, long& uid);

// A file that holds a secret (the shared secret, a TLS key): open for reading, a regular file, not
// a symbolic link, that no other user may read. -1 with reason otherwise.
int chd_ipc_open_private(std::string const& file, std::string& reason);

// The secret in file (its first line). False with CHD_IPC_BAD_SECRET_FILE (file, reason) and
// CHD_FAILED when the file cannot be read, is open to other users or holds too short a secret.
// The secret itself never appears in a message.
bool chd_ipc_read_secret(std::string const& file, std::string& out, Core_status& status);

// The handshake that proves the shared secret without sending it. The client sends a fresh nonce
// of its own; the server answers a fresh nonce and its proof; the client checks that proof and
// answers its own. Each proof is HMAC-SHA256 under the secret of a label naming the side, the
// other side's nonce and then its own, so a proof is good for one connection in one direction
// only: it can be neither replayed on another connection nor reflected back.
std::size_t const CHD_IPC_NONCE_BYTES = 32;
std::size_t const CHD_IPC_PROOF_BYTES = 32;
enum class Chd_ipc_side { CLIENT, SERVER };

// A fresh nonce from the system's random source. False when none could be drawn.
bool chd_ipc_fresh_nonce(std::string& out);

// The proof side gives under secret. Empty when a nonce has the wrong length or the hash fails.
std::string chd_ipc_proof(std::string const& secret, Chd_ipc_side side,
                          kj::ArrayPtr<const kj::byte> client_nonce,
                          kj::ArrayPtr<const kj::byte> server_nonce);

// True when given is the expected proof; the comparison takes the same time wherever they differ.
bool chd_ipc_same_proof(std::string const& expected, kj::ArrayPtr<const kj::byte> given);

// Overwrites text before it is released (the secret, once it is no longer needed).
void chd_ipc_forget(std::string& text);

inline kj::ArrayPtr<const kj::byte> chd_ipc_bytes(std::string const& text) {
    return kj::ArrayPtr<const kj::byte>(reinterpret_cast<kj::byte const*>(text.data()),
                                        text.size());
}

// A listening Unix socket at path, mode 0600. A socket file nobody answers on is replaced; any
// other file is left alone. -1 with reason when it cannot.
int chd_ipc_listen_unix(std::string const& path, std::string& reason);

// Who is on the other side of stream, for messages: the process id of a Unix peer, the address of
// a TCP one.
std::string chd_ipc_describe_peer(kj::AsyncIoStream& stream, Chd_ipc_address const& local);

// What a peer may make this process read and hold. One message is read only while its words fit
// the traversal limit and its structures nest no deeper than the nesting limit (the link's own
// messages nest a dozen levels); a message that does not is refused and the connection ends.
// Calls received and not yet answered may hold no more than the flow limit of words: past it the
// connection reads nothing more until some are answered, so a peer that sends calls faster than
// they are answered cannot make this process queue them without end. It leaves room for the
// largest call and the calls nested in it, which must be read for the outer one to end.
uint64_t const CHD_IPC_TRAVERSAL_LIMIT_WORDS = 8 * 1024 * 1024;
int const CHD_IPC_NESTING_LIMIT = 32;
std::size_t const CHD_IPC_FLOW_LIMIT_WORDS = 2 * CHD_IPC_TRAVERSAL_LIMIT_WORDS;
capnp::ReaderOptions chd_ipc_reader_options();

// One connection's RPC with those limits: the master's side serves bootstrap (its gate), a
// remote distributor's side serves nothing until it hands over its slave.
class Chd_ipc_rpc {
  public:
    Chd_ipc_rpc(kj::AsyncIoStream& stream, capnp::rpc::twoparty::Side side,
                capnp::Capability::Client bootstrap);
    explicit Chd_ipc_rpc(kj::AsyncIoStream& stream);
    // The other side's bootstrap capability.
    capnp::Capability::Client bootstrap();
    kj::Promise<void> onDisconnect() { return network_.onDisconnect(); }

  private:
    capnp::TwoPartyVatNetwork network_;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> system_;
};

#endif
