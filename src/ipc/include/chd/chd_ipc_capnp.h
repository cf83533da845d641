// Links between processes: distributors in one process taking part in the operations of a
// master in another, over Cap'n Proto RPC.
//
// The master's process listens (Chd_ipc_server); a tool in another process builds its
// distributor on its own viewpoint of the same design (loaded from the same file or store) and
// connects it (Chd_ipc_remote::connect). Each remote distributor then stands in the master's slave
// list as a link whose slave calls travel to its process; the remote link's master calls travel
// to the master. Objects cross by name (design objects by path, models, parts and managers by
// store path and uid); each process installs what it is told into its own design data, so both
// hold the same design after every operation.
//
// Everything runs on the calling thread. A process answers the calls of its peers while it waits
// for one of its own (so a client may call into the library from inside a callback: deposit a
// status, send a deletion notice, start an operation, which the rules for callbacks refuse or
// allow as in one process), and while it runs Chd_ipc_loop::run_for / run_until between
// operations. A call that is not made from inside a callback of the master's process waits until
// that process is between operations, so operations from several processes run one after the
// other.
//
// Failure: a peer that closes, dies, sends what cannot be decoded, stays silent longer than
// the timeout or past its operation's deadline is lost (docs/processes.md has the whole model:
// before the install the operation fails for everyone, from the install on it goes on for
// every survivor). The call ends with CHD_IPC_LINK_LOST (address, reason) and CHD_FAILED on
// top (a lost pre-notification also asks for error recovery, so the live clients recover); the
// master drops a lost slave; a remote process that loses its master recovers its clients when
// they were pre-notified, flushes its queues and keeps the status in its distributor's queue.
//
// Security: by default a Unix socket, created with mode 0600 so that only its owner connects; both
// ends check the other's credentials (SO_PEERCRED): only the same user, or members of a group the
// options allow. The default socket's directory is private (mode 0700). "tls:HOST:PORT": TCP
// under TLS, both ends presenting a certificate the other trusts (a CA file or a pinned
// fingerprint); nothing of the link crosses before the handshake succeeds. Plain TCP
// ("tcp:HOST:PORT") only with the shared secret read from the file named in the options (never
// logged; it must not be readable by others), and beyond loopback only when the options allow it:
// both sides of every connection prove that they hold the secret by challenge and response (each
// answers the other's fresh nonce with an HMAC under the secret), so the secret itself never
// crosses the connection and an answer is good for that connection only. A Unix socket or TLS
// with a secret file checks it too. A peer that fails a check is disconnected before it can reach
// a distributor; a tool hands its distributor to no master's process that fails one. Plain TCP is
// authenticated, not encrypted: the design data crosses in the clear.
//
// Ownership: the server owns its connections and the links that stand for remote distributors;
// destroying it drops them from the master. A Chd_ipc_remote is owned by its distributor like
// any link. The event loop is the process's own and lives until the process ends.
#ifndef CHD_CHD_IPC_CAPNP_H
#define CHD_CHD_IPC_CAPNP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chd/chd_master.h"

class Core_status;

// Codes of the process link.
enum : uint32_t {
    CHD_IPC_LINK_LOST = 0x792F00A0,        // peer address, reason
    CHD_IPC_UNKNOWN_OBJECT = 0x792F00A1,   // object name, peer address
    CHD_IPC_LISTEN_FAILED = 0x792F00A2,    // address, reason
    CHD_IPC_CONNECT_FAILED = 0x792F00A3,   // address, reason
    CHD_IPC_REFUSED = 0x792F00A4,          // address
    CHD_IPC_BAD_SECRET_FILE = 0x792F00A5,  // file, reason
    CHD_IPC_BAD_ADDRESS = 0x792F00A6,      // address
    CHD_IPC_TLS_REFUSED = 0x792F00C0,      // peer address, reason
    CHD_IPC_BAD_TLS_SETTING = 0x792F00C1,  // file or option, reason
    CHD_IPC_PLAIN_TCP_REFUSED = 0x792F00C2,  // address
    CHD_IPC_PEER_REFUSED = 0x792F00C3,     // peer address, the peer's uid
    CHD_IPC_BAD_SOCKET_DIR = 0x792F00C4,   // directory, reason
    CHD_IPC_NOT_FOUND_THERE = 0x792F0140,  // stored object's path, peer address
};

struct Chd_ipc_options {
    // "unix:PATH" or a plain PATH: a Unix socket (the default kind); empty: the default socket
    // (chd_ipc_default_address). "tcp:HOST:PORT": plain TCP bound to HOST (port 0 at listen: any
    // free port, see Chd_ipc_server::address()). "tls:HOST:PORT": TCP under TLS, both ends
    // authenticated by certificate. A HOST of "*" (or "0.0.0.0", "[::]") binds every interface.
    std::string address;
    // A file holding the shared secret (its first line; at least 16 bytes). Required for plain
    // TCP; with TLS or a Unix socket it is checked as well when given.
    std::string secret_file;
    // A peer that answers no call for this long is lost.
    long timeout_ms = 30000;
    // An operation lasts at most this long (0: four times timeout_ms), however often its peers
    // show signs of life meanwhile (calls a peer makes from its callbacks do not extend it): in
    // the master's process a peer that has not answered by then is dropped as a silent one is.
    // A tool waits for its own operation this long beyond timeout_ms (the turn it may wait
    // while another tool's operation runs); a master's process that could not start it within
    // timeout_ms refuses it with CHD_BUSY, having applied nothing.
    long operation_deadline_ms = 0;
    // The deadline in force.
    long operation_deadline() const {
        return operation_deadline_ms > 0 ? operation_deadline_ms : 4 * timeout_ms;
    }
    // Connections that have not proved themselves yet (TLS handshake, shared secret, opening the
    // gate), at the most, on a server (at least 1). At the bound the oldest of them is closed to
    // make room (and counted as refused) once it has waited an eighth of proof_timeout_ms; until
    // then newcomers wait in the socket's queue, in the order they came. So idle connections can
    // neither use up the master's descriptors nor keep out a tool that proves itself in time.
    long max_unproven = 32;
    // An unproven connection is closed after this long.
    long proof_timeout_ms = 2000;
    // Plain TCP on an address other than loopback carries the design in the clear: refused unless
    // this is set (the server then prints one warning line).
    bool allow_plain_tcp = false;
    // On a Unix socket both ends check who is at the other end: only processes of the same user,
    // and those of this group when it is not -1.
    long allowed_gid = -1;
    // TLS ("tls:" addresses). This side's certificate (PEM, the chain from the leaf) and its key
    // (PEM, unencrypted, a file others may not read); both sides need one.
    std::string tls_certificate;
    std::string tls_key;
    // Whom to trust: the CA certificates (PEM) that issued the other side's certificate, or the
    // SHA-256 fingerprint of the other side's certificate ("SHA256:AB:CD:..." or 64 hex digits,
    // as `openssl x509 -fingerprint -sha256` prints it), or both (then both must hold).
    std::string tls_ca_file;
    std::string tls_peer_fingerprint;
    // The name a tool expects in the master's certificate when it trusts a CA (default: HOST of
    // the address); a pinned fingerprint names the certificate itself.
    std::string tls_server_name;
};

// The default socket: "unix:DIR/master.sock", DIR being $XDG_RUNTIME_DIR/chd (or /tmp/chd-UID
// where XDG_RUNTIME_DIR is not set), made with mode 0700. Empty with CHD_IPC_BAD_SOCKET_DIR and
// CHD_FAILED when DIR cannot be made, belongs to another user or is open to others.
std::string chd_ipc_default_address(Core_status& status);

// The master's side: listens for remote distributors.
class Chd_ipc_server {
  public:
    Chd_ipc_server();
    // Closes every connection and drops their links from the master; removes the socket file.
    ~Chd_ipc_server();
    Chd_ipc_server(Chd_ipc_server const&) = delete;
    Chd_ipc_server& operator=(Chd_ipc_server const&) = delete;

    // Starts listening. False with CHD_IPC_BAD_ADDRESS, CHD_IPC_BAD_SECRET_FILE,
    // CHD_IPC_BAD_TLS_SETTING, CHD_IPC_PLAIN_TCP_REFUSED, CHD_IPC_BAD_SOCKET_DIR or
    // CHD_IPC_LISTEN_FAILED (then CHD_FAILED) when it cannot. An existing socket file is
    // replaced only when nobody answers on it. Plain TCP allowed beyond loopback prints one
    // warning line.
    bool listen(Chd_ipc_options const& options, Core_status& status);
    // The address listened at, with the port chosen for "tcp:HOST:0" and "tls:HOST:0".
    std::string const& address() const;
    // Remote distributors registered with the master now.
    long slave_count() const;
    // Connections refused (another user's process, a failed TLS handshake, no proof of the
    // secret, an undecodable first message, no proof in time, dropped for a newer one).
    long refused_count() const;
    // Why the last connection that was refused for who it is was refused (CHD_IPC_PEER_REFUSED or
    // CHD_IPC_TLS_REFUSED, naming the peer): empty when none was.
    Core_status const& last_refusal() const;
    // A bare round trip to every remote distributor's process, reaching no distributor: a sign
    // of life a master's tool may ask for (a peer that went is found then, not in its next
    // operation), and the transport's cost for measuring the link. False with CHD_IPC_LINK_LOST and CHD_FAILED for each that did not answer; those
    // links are lost, as in an operation.
    bool ping_slaves(Core_status& status);

    struct Impl;

  private:
    friend struct Chd_ipc_internal_access;
    std::unique_ptr<Impl> impl_;
};

// The distributor's side: a link whose master calls go to the master's process.
class Chd_ipc_remote : public Chd_ipc {
  public:
    // Connects to the master's process at options.address and registers obj there (as
    // register_slave_with_master(skip_shipping)); the link becomes obj's ipc (obj owns it; with a
    // null obj the caller does). On failure answers null with CHD_IPC_CONNECT_FAILED,
    // CHD_IPC_REFUSED (the two sides do not prove the same secret: either refused the other),
    // CHD_IPC_TLS_REFUSED (either side refused the other's certificate, or the handshake failed)
    // or CHD_IPC_PEER_REFUSED (another user listens on the socket), then CHD_FAILED
    // (CHD_IPC_BAD_ADDRESS, CHD_IPC_BAD_SECRET_FILE, CHD_IPC_BAD_TLS_SETTING,
    // CHD_IPC_PLAIN_TCP_REFUSED, CHD_IPC_BAD_SOCKET_DIR for options that cannot be used). The
    // link's own skip_reload_shipping() stays false: the master's side keeps the flag that counts.
    static Chd_ipc_remote* connect(Chd_obj* obj, Core_rstr const& name, bool skip_shipping,
                                   Chd_ipc_options const& options, Core_status& status);
    // Unregisters from the master (when still connected) and closes the connection.
    ~Chd_ipc_remote() override;

    // False once the master's process was lost.
    bool connected() const;
    std::string const& peer_address() const;
    // A bare round trip to the master's process that reaches no distributor (a sign of life, and
    // for measuring the link); false when the link is lost.
    bool ping(Core_status& status);

    void register_slave_with_master(bool skip_shipping) override;
    void unregister_slave_from_master() override;
    void inform_master_of_changes(Chd_change_list const* changes, Core_status& status) override;
    void inform_master_of_reload(Chd_reload_list const* models, Chd_partial_dc_list const* cursors,
                                 Core_status& status) override;
    void inform_master_of_save_vpt(bool flag, Core_status& status) override;
    void inform_master_of_conn_ba(CHD_CHANGE_TYPE change, Orvo_ba_mgr__Ref const& ba,
                                  Core_status& status, bool flag, long index) override;
    void inform_master_of_deletion(Trov_id const& id) override;
    void inform_master_clear_status_queue() override;
    void inform_master_disconnect_status_queue() override;
    Chd_status_list* get_status_queue_from_master() override;

    struct Impl;

  private:
    Chd_ipc_remote(Chd_obj* obj, Core_rstr const& name);
    std::unique_ptr<Impl> impl_;
};

// The process's event loop for its links. It belongs to the thread that first used a link or
// the loop; called from any other thread these answer nothing (run_until answers false).
class Chd_ipc_loop {
  public:
    // Answers the peers' calls for ms milliseconds.
    static void run_for(long ms);
    // Answers calls until done() answers true (checked after each call answered) or ms
    // milliseconds passed; true when done() answered true.
    static bool run_until(std::function<bool()> const& done, long ms);
    // Answers what is pending without waiting.
    static void poll();
};

#endif
