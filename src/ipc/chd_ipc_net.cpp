// Addresses, sockets and the shared secret of the process link.
#include "chd_ipc_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"

namespace {

// MIN_SECRET and MAX_SECRET bound the secret that chd_ipc_read_secret accepts. The longest one is
// a byte below MAX_SECRET.
std::size_t const MIN_SECRET = 16;
std::size_t const MAX_SECRET = 4096;

// Pushes the specific code first and CHD_FAILED after it, and returns false so that a caller can
// report and refuse in one return statement.
bool bad_address(std::string const& text, Core_status& status) {
    status.push(CHD_IPC_BAD_ADDRESS, text);
    status.push(CHD_FAILED, "");
    return false;
}

// Works as bad_address does, with the file and the reason in the message. Callers pass no byte of
// the file's content.
bool bad_secret(std::string const& file, char const* reason, Core_status& status) {
    status.push(CHD_IPC_BAD_SECRET_FILE, file, reason);
    status.push(CHD_FAILED, "");
    return false;
}

// Zeroes the whole structure first, so a path shorter than sun_path ends in a zero byte; a path
// that would fill it leaves no room for that byte and is refused. An empty path is refused too: on
// Linux a leading zero byte names an abstract socket, not a file.
bool fill_unix(std::string const& path, sockaddr_un& sa) {
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path)
        return false;
    std::memcpy(sa.sun_path, path.data(), path.size());
    return true;
}

// True when a process answers on the socket at path.
bool someone_listens(sockaddr_un const& sa) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The connection is only a probe and is closed at once, so a live listener sees a peer that
    // comes and goes without sending anything. A socket file left by a dead process refuses the
    // connection.
    bool const answered = ::connect(fd, reinterpret_cast<sockaddr const*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return answered;
}

}  // namespace

// Cuts at the last colon, since an IPv6 host has colons of its own: "[::1]:7000" gives "[::1]" and
// then "::1".
std::string Chd_ipc_address::host() const {
    std::string h = where.substr(0, where.rfind(':'));
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    return h;
}

// Judges the text alone and resolves no name; "localhost" is the one name accepted.
bool Chd_ipc_address::loopback() const {
    std::string const h = host();
    if (h == "localhost")
        return true;
    in_addr v4;
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) ||
               (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    // Any other name may resolve anywhere; "*" is every interface.
    return false;
}

// Depends only on the environment and the effective user, so two processes that share both arrive
// at the same socket. With XDG_RUNTIME_DIR=/run/user/1000 the answer is
// "unix:/run/user/1000/chd/master.sock"; when the variable is unset or not an absolute path, user
// 1000 gets /tmp/chd-1000. An empty answer means the codes are already in status.
std::string chd_ipc_default_address(Core_status& status) {
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && runtime[0] == '/'
                          ? std::string(runtime) + "/chd"
                          : "/tmp/chd-" + std::to_string(::geteuid());
    auto refuse = [&](std::string const& reason) {
        status.push(CHD_IPC_BAD_SOCKET_DIR, dir, reason);
        status.push(CHD_FAILED, "");
        return std::string();
    };
    // An existing directory is no error here, because the checks below judge it just as they judge
    // a new one.
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        return refuse(std::strerror(errno));
    // Whoever made it first, it must be ours and closed to others: a socket in a directory that
    // others may write could be replaced by theirs.
    struct stat st;
    // lstat does not follow a symbolic link, so a link put in the directory's place fails the
    // directory test even when it points to a good one.
    if (::lstat(dir.c_str(), &st) != 0)
        return refuse(std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return refuse("not a directory");
    if (st.st_uid != ::geteuid())
        return refuse("it belongs to another user");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return refuse("other users may use it (mode 0700 wanted)");
    return "unix:" + dir + "/master.sock";
}

// Resets out first, so a reused structure keeps no flags from an earlier address. The call for an
// empty text recurses once at most, as the default address is never empty when it succeeds.
bool chd_ipc_parse_address(std::string const& text, Chd_ipc_address& out, Core_status& status) {
    out = Chd_ipc_address();
    if (text.empty()) {
        std::string const fallback = chd_ipc_default_address(status);
        return !fallback.empty() && chd_ipc_parse_address(fallback, out, status);
    }
    bool const tls = text.rfind("tls:", 0) == 0;
    if (tls || text.rfind("tcp:", 0) == 0) {
        out.tcp = true;
        out.tls = tls;
        out.where = text.substr(4);
        // Both host and port must be there: ":7000" fails with the colon at 0, and "host:" fails
        // because nothing follows the colon.
        std::size_t const colon = out.where.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= out.where.size())
            return bad_address(text, status);
        for (std::size_t i = colon + 1; i < out.where.size(); ++i) {
            if (out.where[i] < '0' || out.where[i] > '9')
                return bad_address(text, status);
        }
        return true;
    }
    out.where = text.rfind("unix:", 0) == 0 ? text.substr(5) : text;
    sockaddr_un sa;
    // The filled sa is thrown away; only its length check matters here. A zero byte inside the
    // path would end it early for the kernel, which would then use another path than the one in
    // where.
    if (!fill_unix(out.where, sa) || out.where.find('\0') != std::string::npos)
        return bad_address(text, status);
    return true;
}

bool chd_ipc_plain_tcp_allowed(Chd_ipc_address const& addr, bool allowed, Core_status& status) {
    if (!addr.tcp || addr.tls || allowed || addr.loopback())
        return true;
    status.push(CHD_IPC_PLAIN_TCP_REFUSED, addr.text());
    status.push(CHD_FAILED, "");
    return false;
}

bool chd_ipc_peer_allowed(int fd, long allowed_gid, long& uid) {
    uid = -1;
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so they do not rest on anything the peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    // Set before the decision, so a caller that gets false can still name the refused user.
    uid = static_cast<long>(cred.uid);
    if (cred.uid == ::geteuid())
        return true;
    if (allowed_gid < 0)
        return false;
    if (static_cast<long>(cred.gid) == allowed_gid)
        return true;
    // The peer's supplementary groups, as they were when it connected (or listened).
    gid_t groups[256];
    socklen_t size = sizeof groups;
    // The kernel replaces size with the bytes it wrote: three groups of 4 bytes give 12, hence
    // three rounds below. A peer with more than 256 groups makes the call fail and is refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) != 0)
        return false;
    for (std::size_t i = 0; i < size / sizeof(gid_t); ++i)
        if (static_cast<long>(groups[i]) == allowed_gid)
            return true;
    return false;
}

// The checks use fstat on the open descriptor, not the path, so they hold for the very file that
// will be read even if the path is replaced meanwhile. On success the caller owns the descriptor
// and must close it.
int chd_ipc_open_private(std::string const& file, std::string& reason) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = "not a regular file";
        return -1;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        reason = "other users may read it (use mode 0600)";
        return -1;
    }
    return fd;
}

bool chd_ipc_read_secret(std::string const& file, std::string& out, Core_status& status) {
    out.clear();
    std::string why;
    int fd = chd_ipc_open_private(file, why);
    if (fd < 0)
        return bad_secret(file, why.c_str(), status);
    char buf[MAX_SECRET + 1];
    ssize_t const n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0)
        return bad_secret(file, std::strerror(errno), status);
    // The secret ends at the first CR or LF, so a file gives the same secret with either kind of
    // line ending, and later lines are ignored.
    std::size_t size = 0;
    while (size < static_cast<std::size_t>(n) && buf[size] != '\r' && buf[size] != '\n') ++size;
    // Decided and copied before the buffer is wiped. A line of 4095 bytes fits; a longer one is
    // refused, not cut.
    bool const fits = size >= MIN_SECRET && size <= MAX_SECRET - 1;
    if (fits)
        out.assign(buf, size);
    // No copy of the secret stays behind on the stack.
    OPENSSL_cleanse(buf, sizeof buf);
    if (!fits)
        return bad_secret(file, "the secret must be one line of 16 to 4095 bytes", status);
    return true;
}

bool chd_ipc_fresh_nonce(std::string& out) {
    out.assign(CHD_IPC_NONCE_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(out.size())) != 1) {
        // The zero bytes from the assignment above must not be taken for a nonce.
        out.clear();
        return false;
    }
    return true;
}

// The hashed text has fixed parts: a label of 23 bytes with its zero, then two nonces of 32, 87 in
// all. The length check keeps those borders fixed, so no two different pairs of nonces give the
// same text.
std::string chd_ipc_proof(std::string const& secret, Chd_ipc_side side,
                          kj::ArrayPtr<const kj::byte> client_nonce,
                          kj::ArrayPtr<const kj::byte> server_nonce) {
    if (secret.empty() || client_nonce.size() != CHD_IPC_NONCE_BYTES ||
        server_nonce.size() != CHD_IPC_NONCE_BYTES)
        return std::string();
    // The label (with its terminating zero) says which side proves; the other side's nonce comes
    // first, so that the two directions never hash the same text.
    static char const CLIENT_LABEL[] = "chd-ipc/1 client proof";
    static char const SERVER_LABEL[] = "chd-ipc/1 server proof";
    bool const client = side == Chd_ipc_side::CLIENT;
    char const* label = client ? CLIENT_LABEL : SERVER_LABEL;
    std::size_t const label_size = client ? sizeof CLIENT_LABEL : sizeof SERVER_LABEL;
    kj::ArrayPtr<const kj::byte> first = client ? server_nonce : client_nonce;
    kj::ArrayPtr<const kj::byte> second = client ? client_nonce : server_nonce;
    // The explicit size keeps the label's terminating zero, which a plain C string conversion
    // would drop. Both sides must build identical bytes.
    std::string text(label, label_size);
    text.append(reinterpret_cast<char const*>(first.begin()), first.size());
    text.append(reinterpret_cast<char const*>(second.begin()), second.size());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_size = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<unsigned char const*>(text.data()), text.size(), md,
             &md_size) == nullptr ||
        md_size != CHD_IPC_PROOF_BYTES)
        return std::string();
    std::string proof(reinterpret_cast<char const*>(md), md_size);
    OPENSSL_cleanse(md, sizeof md);
    return proof;
}

bool chd_ipc_same_proof(std::string const& expected, kj::ArrayPtr<const kj::byte> given) {
    // The length of a proof is no secret; its bytes are compared in constant time.
    if (expected.size() != CHD_IPC_PROOF_BYTES || given.size() != expected.size())
        return false;
    return CRYPTO_memcmp(expected.data(), given.begin(), expected.size()) == 0;
}

void chd_ipc_forget(std::string& text) {
    // clear() alone would leave the bytes in memory, and a plain memset before it could be
    // optimized away; OPENSSL_cleanse is not.
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

int chd_ipc_listen_unix(std::string const& path, std::string& reason) {
    sockaddr_un sa;
    if (!fill_unix(path, sa)) {
        reason = "the path is too long for a socket";
        return -1;
    }
    struct stat st;
    // bind fails when the path exists, so a leftover socket has to be removed first, but only
    // after it proves to be a socket that nobody answers on.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            reason = "a file that is not a socket is in the way";
            return -1;
        }
        if (someone_listens(sa)) {
            reason = "another process listens there";
            return -1;
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    // Nobody can connect before listen(): the mode is set first.
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&sa), sizeof sa) != 0 ||
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 64) != 0) {
        // Read before close, which may change errno.
        reason = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Does not fail: whatever cannot be learned about the peer falls back to the text of the local
// address.
std::string chd_ipc_describe_peer(kj::AsyncIoStream& stream, Chd_ipc_address const& local) {
    if (!local.tcp) {
        std::string text = local.text();
        KJ_IF_MAYBE (fd, stream.getFd()) {
            struct ucred cred;
            socklen_t len = sizeof cred;
            if (::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
                text += " (process " + std::to_string(cred.pid) + ")";
        }
        return text;
    }
    sockaddr_storage sa;
    std::memset(&sa, 0, sizeof sa);
    kj::uint len = sizeof sa;
    // A stream that has no peer address throws here, and a missing detail in a message must not
    // end the caller's work.
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions(
        [&] { stream.getpeername(reinterpret_cast<sockaddr*>(&sa), &len); });
    if (failure != nullptr)
        return local.text();
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (sa.ss_family == AF_INET) {
        auto const* in = reinterpret_cast<sockaddr_in const*>(&sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        auto const* in = reinterpret_cast<sockaddr_in6 const*>(&sa);
        ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
    } else {
        return local.text();
    }
    return std::string(local.tls ? "tls:" : "tcp:") + host + ":" + std::to_string(port);
}

// A Cap'n Proto word is 8 bytes, so the traversal limit of 8 * 1024 * 1024 words is 64 MiB for one
// message.
capnp::ReaderOptions chd_ipc_reader_options() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = CHD_IPC_TRAVERSAL_LIMIT_WORDS;
    options.nestingLimit = CHD_IPC_NESTING_LIMIT;
    return options;
}

// system_ works on network_ by reference, so network_ must stay declared before it: it is then
// built first and destroyed last.
Chd_ipc_rpc::Chd_ipc_rpc(kj::AsyncIoStream& stream, capnp::rpc::twoparty::Side side,
                         capnp::Capability::Client bootstrap)
    : network_(stream, side, chd_ipc_reader_options()),
      system_(capnp::makeRpcServer(network_, kj::mv(bootstrap))) {
    system_.setFlowLimit(CHD_IPC_FLOW_LIMIT_WORDS);
}

Chd_ipc_rpc::Chd_ipc_rpc(kj::AsyncIoStream& stream)
    : network_(stream, capnp::rpc::twoparty::Side::CLIENT, chd_ipc_reader_options()),
      system_(capnp::makeRpcClient(network_)) {
    // Twice the traversal limit, 128 MiB of calls not yet answered, as on the serving side.
    system_.setFlowLimit(CHD_IPC_FLOW_LIMIT_WORDS);
}

capnp::Capability::Client Chd_ipc_rpc::bootstrap() {
    capnp::word scratch[4] = {};
    // The small message is built in scratch instead of on the heap. Cap'n Proto requires such a
    // first segment to be zeroed.
    capnp::MallocMessageBuilder message(scratch);
    auto vat = message.getRoot<capnp::rpc::twoparty::VatId>();
    // The id names the opposite side, CLIENT asking for SERVER and the reverse; naming its own
    // side would not reach the peer.
    vat.setSide(network_.getSide() == capnp::rpc::twoparty::Side::CLIENT
                    ? capnp::rpc::twoparty::Side::SERVER
                    : capnp::rpc::twoparty::Side::CLIENT);
    return system_.bootstrap(vat);
}
