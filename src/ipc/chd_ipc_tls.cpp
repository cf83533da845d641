// TLS under the process link, on OpenSSL.
#include "chd_ipc_tls.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include <kj/debug.h>

#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"

namespace {

// TLS 1.2's forward-secret AEAD suites; TLS 1.3 keeps OpenSSL's own (all AEAD).
char const CIPHERS_TLS12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The function-local static makes OpenSSL hand out one slot for the whole process, on first use.
// The stream's constructor stores its pointer under this index and verify() looks it up under the
// same one.
int stream_index() {
    static int const index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL's newest reason on its error queue, which is then emptied.
std::string openssl_reason() {
    // ERR_get_error() takes the oldest entry first, so the value left when the loop ends is the
    // newest. Emptying the queue also keeps these entries from being blamed for a later call.
    unsigned long last = 0;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) last = e;
    // An empty string means OpenSSL gave no reason. Callers test for it and put their own wording
    // in its place.
    if (last == 0)
        return std::string();
    // Codes without a registered reason text give null here, and the generic numeric form below is
    // used instead.
    char const* reason = ERR_reason_error_string(last);
    if (reason != nullptr)
        return reason;
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

// Pushes the particular message first and CHD_FAILED on top of it. The result is false whatever
// the arguments; make() ignores it and returns null itself.
bool bad_setting(std::string const& what, std::string const& reason, Core_status& status) {
    status.push(CHD_IPC_BAD_TLS_SETTING, what, reason);
    status.push(CHD_FAILED, "");
    return false;
}

// "SHA256:AB:CD:..." or plain hex, 32 bytes; false when it is not.
bool parse_fingerprint(std::string const& text, std::string& out) {
    // Example: "SHA256:AB:CD:..." loses its seven-character prefix, then its colons, and is
    // lowered to "abcd...". The 64 digits left become 32 raw bytes, the form fingerprint_of()
    // produces, so the two compare directly.
    std::string hex;
    std::string t = text;
    // More than seven characters are needed before a prefix can have anything after it. A bare
    // "sha256:" is left whole and fails on its first letter, which is no hex digit.
    if (t.size() > 7) {
        std::string head = t.substr(0, 7);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (head == "sha256:" || head == "sha256=")
            t = t.substr(7);
    }
    for (char ch : t) {
        // Colons are skipped wherever they stand, so grouping is not checked; only the count of
        // digits decides.
        if (ch == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            return false;
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (hex.size() != 64)
        return false;
    // The output is touched only once the whole text has passed, so a refused fingerprint leaves
    // it as it was.
    out.clear();
    // Two digits make one byte: "ab" becomes 0xAB. std::stoi cannot throw here, as each character
    // was found to be a hex digit above and two of them give at most 255.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return true;
}

// The private key, read from a file others may not read.
EVP_PKEY* read_key(std::string const& file, std::string& reason) {
    // The descriptor belongs to this function until fdopen() succeeds. From then on the FILE owns
    // it, so it is closed by hand only on the fdopen() failure path and by fclose() otherwise.
    int fd = chd_ipc_open_private(file, reason);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        reason = "cannot be read";
        return nullptr;
    }
    // No passphrase prompt on the terminal: an encrypted key is refused.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, [](char*, int, int, void*) { return -1; },
                                        nullptr);
    std::fclose(f);
    // The fixed wording replaces OpenSSL's reason, and the call to openssl_reason() is there just
    // to empty the queue.
    if (key == nullptr) {
        reason = "no unencrypted PEM private key in it";
        openssl_reason();
    }
    return key;
}

// Picks out the errors that say no trusted issuer was found for the chain. Others, such as an
// expired certificate, fall to the default, so verify() does not forgive them for a pinned peer.
bool is_trust_error(int err) {
    switch (err) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return true;
        default:
            return false;
    }
}

// The raw SHA-256 of the certificate's DER form, 32 bytes. A null certificate or a failed digest
// gives an empty string, which can never equal a pin that was set.
std::string fingerprint_of(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &size) != 1)
        return std::string();
    return std::string(reinterpret_cast<char const*>(md), size);
}

}  // namespace

std::unique_ptr<Chd_ipc_tls_context> Chd_ipc_tls_context::make(Chd_ipc_options const& options,
                                                               bool server,
                                                               Chd_ipc_address const& addr,
                                                               Core_status& status) {
    // The checks that need nothing from OpenSSL come first. When both settings are empty, the
    // certificate is the one reported.
    if (options.tls_certificate.empty() || options.tls_key.empty()) {
        bad_setting(options.tls_certificate.empty() ? "tls_certificate" : "tls_key",
                    "both sides of a tls: link need a certificate and its key", status);
        return nullptr;
    }
    // Without a CA or a pin there would be nothing to check the peer against, so such options are
    // refused here and not at the first connection.
    if (options.tls_ca_file.empty() && options.tls_peer_fingerprint.empty()) {
        bad_setting("tls_ca_file",
                    "a tls: link needs a CA file or the other side's fingerprint to trust",
                    status);
        return nullptr;
    }
    // From here on each early return also frees the SSL_CTX, through the destructor. The
    // constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Chd_ipc_tls_context> c(new Chd_ipc_tls_context);
    c->server_ = server;
    if (!options.tls_peer_fingerprint.empty() &&
        !parse_fingerprint(options.tls_peer_fingerprint, c->pin_)) {
        bad_setting("tls_peer_fingerprint", "not a SHA-256 fingerprint (64 hex digits)", status);
        return nullptr;
    }
    // Entries left on the thread's queue by earlier OpenSSL calls would otherwise turn up as the
    // reason for a failure below.
    ERR_clear_error();
    c->ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (c->ctx_ == nullptr) {
        bad_setting("tls", openssl_reason(), status);
        return nullptr;
    }
    SSL_CTX* ctx = c->ctx_;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // SSL_OP_NO_TICKET ends stateless tickets, but a TLS 1.3 server would still issue stateful
    // ones, hence the ticket count of zero below. With the cache off too, no session is resumed,
    // so a connection goes through a full handshake and its certificate checks.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_set_cipher_list(ctx, CIPHERS_TLS12) != 1) {
        bad_setting("tls", openssl_reason(), status);
        return nullptr;
    }
    // The file holds this side's own certificate first, then any intermediates, in PEM. It has to
    // be loaded before the key, which is checked against it below.
    if (SSL_CTX_use_certificate_chain_file(ctx, options.tls_certificate.c_str()) != 1) {
        std::string const why = openssl_reason();
        bad_setting(options.tls_certificate,
                    why.empty() ? "no PEM certificate in it" : "no usable certificate: " + why,
                    status);
        return nullptr;
    }
    std::string why;
    EVP_PKEY* key = read_key(options.tls_key, why);
    if (key == nullptr) {
        bad_setting(options.tls_key, why, status);
        return nullptr;
    }
    // SSL_CTX_use_PrivateKey() takes its own reference to the key, so ours is released right
    // after, whether or not the key fitted.
    bool const key_ok = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!key_ok) {
        openssl_reason();
        bad_setting(options.tls_key, "the key is not the certificate's", status);
        return nullptr;
    }
    // trusts_ca_ is set only after the file has loaded. The stream relies on it twice: to check
    // the host name, and to decide whether a pinned certificate may do without a known issuer.
    if (!options.tls_ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, options.tls_ca_file.c_str(), nullptr) != 1) {
            std::string const r = openssl_reason();
            bad_setting(options.tls_ca_file, r.empty() ? "no PEM certificate in it" : r, status);
            return nullptr;
        }
        c->trusts_ca_ = true;
    }
    // Both ends present a certificate; a side without one is refused.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       &Chd_ipc_tls_stream::verify);
    // The name is needed only by the side that dials. An explicit tls_server_name wins over the
    // dialled host, for a certificate that names something other than the address used.
    if (!server)
        c->server_name_ = options.tls_server_name.empty() ? addr.host() : options.tls_server_name;
    return c;
}

// A null ctx_, left by a make() that failed early, is accepted. Streams still open are unaffected:
// each SSL holds its own reference to the SSL_CTX, and the stream copied the pin and the trust
// flag.
Chd_ipc_tls_context::~Chd_ipc_tls_context() {
    SSL_CTX_free(ctx_);
}

// OpenSSL never sees the connection itself. It reads from one memory BIO and writes to another,
// and fill() and flush() carry the bytes between those and the connection. written_ starts out
// resolved, so the first flush has nothing to wait for.
Chd_ipc_tls_stream::Chd_ipc_tls_stream(Chd_ipc_tls_context const& context,
                                       kj::Own<kj::AsyncIoStream> inner)
    : inner_(kj::mv(inner)),
      written_(kj::Promise<void>(kj::READY_NOW).fork()),
      trusts_ca_(context.trusts_ca_),
      pin_(context.pin_) {
    ssl_ = SSL_new(context.ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // The BIOs are not yet the SSL's, so each piece is freed separately; the free calls accept
    // null. A null ssl_ then makes handshake(), reads and writes break with an exception, since a
    // constructor has no promise to break.
    if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) {
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        SSL_free(ssl_);
        ssl_ = nullptr;
        failure_ = "TLS could not be set up";
        return;
    }
    // An empty input is "not yet", not the end.
    BIO_set_mem_eof_return(in_, -1);
    // Ownership of both BIOs passes to ssl_ here. in_ and out_ stay as borrowed pointers and must
    // not be freed from now on.
    SSL_set_bio(ssl_, in_, out_);
    // verify() is static and finds its stream through this pointer, so it must be set before the
    // handshake starts and the stream must stay at this address.
    SSL_set_ex_data(ssl_, stream_index(), this);
    // The accepting side has no name to expect from a tool's certificate; the CA or the pin alone
    // decides there.
    if (context.server_) {
        SSL_set_accept_state(ssl_);
        return;
    }
    SSL_set_connect_state(ssl_);
    std::string const& name = context.server_name_;
    // An in6_addr is 16 bytes, so it also has room for the 4 bytes an IPv4 address needs. The
    // value is thrown away; only whether the text parses counts.
    in6_addr ip;
    bool const numeric = ::inet_pton(AF_INET, name.c_str(), &ip) == 1 ||
                         ::inet_pton(AF_INET6, name.c_str(), &ip) == 1;
    if (!numeric && !name.empty())
        SSL_set_tlsext_host_name(ssl_, name.c_str());
    // Trusting a CA, the tool also wants the master's certificate to name the host it dialled:
    // a tool's certificate from the same CA does not pass for the master's.
    if (trusts_ca_ && !name.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        // An address has to match an IP entry in the certificate, a host name a DNS one, and
        // OpenSSL keeps separate settings for the two.
        if (numeric)
            X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        else
            SSL_set1_host(ssl_, name.c_str());
    }
}

// The chain of writes is dropped first, because its continuations use inner_ and writing_.
Chd_ipc_tls_stream::~Chd_ipc_tls_stream() noexcept(false) {
    written_ = nullptr;
    SSL_free(ssl_);  // with its BIOs
}

// OpenSSL calls this while it walks the peer's chain, possibly several times in one handshake,
// with ok telling its own finding. Returning 0 ends the handshake; returning 1 accepts that step
// and goes on.
int Chd_ipc_tls_stream::verify(int ok, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl == nullptr ? nullptr
                                : static_cast<Chd_ipc_tls_stream*>(SSL_get_ex_data(ssl, stream_index()));
    if (self == nullptr)
        return 0;
    int const err = X509_STORE_CTX_get_error(store);
    int const depth = X509_STORE_CTX_get_error_depth(store);
    if (!self->pin_.empty()) {
        // The pinned fingerprint names the leaf itself; without a CA to trust, its issuer does
        // not matter, but its validity dates still do.
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        // The leaf is compared whichever certificate of the chain this call is about, so a wrong
        // peer is refused at the first call.
        bool const matched = fingerprint_of(leaf) == self->pin_;
        self->pin_matched_ = matched;
        if (!matched) {
            // The first reason is kept, since a later call may report a mere consequence of it.
            if (self->verify_failure_.empty())
                self->verify_failure_ = "its certificate is not the one whose fingerprint is pinned";
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        // Example: a self-signed, expired certificate that matches the pin. The call for the
        // self-signed error is forgiven here, but the one for the expiry is no trust error and
        // falls through to the refusal below. With a CA configured nothing is forgiven: pin and
        // chain must both hold.
        if (!ok && !self->trusts_ca_ && is_trust_error(err)) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
    }
    if (!ok && self->verify_failure_.empty()) {
        self->verify_failure_ = X509_verify_cert_error_string(err);
        // Depth 0 is the peer's own certificate; a higher depth means one of its issuers is at
        // fault.
        if (depth > 0)
            self->verify_failure_ += " (in its chain)";
    }
    return ok;
}

kj::Exception Chd_ipc_tls_stream::broken() const {
    // The reason alone, as the link prints it when it loses the connection.
    return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                         kj::heapString(failure_.c_str(), failure_.size()));
}

// The first failure recorded stays, so a later call answers with the original cause. The queue is
// emptied in either case.
kj::Exception Chd_ipc_tls_stream::fail(char const* during) {
    std::string reason = openssl_reason();
    if (failure_.empty()) {
        // Our own refusal comes first, because OpenSSL's text for it says only that verification
        // failed. A reason naming an alert came from the peer. Under TLS 1.3 a client can finish
        // its handshake before the server has judged its certificate, so such a refusal may first
        // show up in a read.
        if (!verify_failure_.empty())
            failure_ = "the peer's certificate was refused: " + verify_failure_;
        else if (reason == "peer did not return a certificate")
            failure_ = "the peer presented no certificate";
        else if (reason.find("alert") != std::string::npos)
            failure_ = "the peer refused the handshake (" + reason + ")";
        else if (!reason.empty())
            failure_ = reason;
        else
            failure_ = std::string("the connection ended ") + during;
    }
    return broken();
}

// Drains out_ and queues the bytes behind earlier writes, which keeps TLS records in the order
// they were sealed; the peer could not decrypt them in another. The promise resolves when these
// bytes and those before them have been handed over.
kj::Promise<void> Chd_ipc_tls_stream::flush() {
    size_t const pending = out_ == nullptr ? 0 : BIO_ctrl_pending(out_);
    // Nothing new to send, but the caller still waits for earlier writes and learns of their
    // failure.
    if (pending == 0)
        return written_.addBranch();
    auto bytes = kj::heapArray<kj::byte>(pending);
    int const n = BIO_read(out_, bytes.begin(), static_cast<int>(pending));
    if (n <= 0)
        return written_.addBranch();
    kj::Promise<void> next = nullptr;
    // Example: a first flush finds 0, writes at once and makes it 1. A second one during that
    // write finds 1, waits on written_ and makes it 2. The count falls back to 0 as they finish,
    // and the next flush writes directly again.
    if (writing_ == 0) {
        // Nothing is on its way: straight to the connection.
        kj::byte const* begin = bytes.begin();
        next = inner_->write(begin, static_cast<size_t>(n)).attach(kj::mv(bytes));
    } else {
        next = written_.addBranch().then([this, bytes = kj::mv(bytes), n]() mutable {
            kj::byte const* begin = bytes.begin();
            return inner_->write(begin, static_cast<size_t>(n)).attach(kj::mv(bytes));
        });
    }
    ++writing_;
    // A failed write skips the decrement, so writing_ stays above zero and later flushes chain
    // onto the broken promise without writing. The fork also drives the write when the caller
    // drops the branch it was given.
    written_ = next.then([this] { --writing_; }).fork();
    return written_.addBranch();
}

kj::Promise<void> Chd_ipc_tls_stream::fill() {
    // Returning at once after the end means a caller that loops has to test eof_ itself, or it
    // would spin.
    if (eof_)
        return kj::READY_NOW;
    // A minimum of one byte resolves as soon as something arrives, so 0 can only mean the end. The
    // bytes land in the shared buffer_, so a second fill must not start before this one is done.
    return inner_->tryRead(buffer_, 1, sizeof buffer_).then([this](size_t n) {
        if (n == 0) {
            eof_ = true;
            return;
        }
        BIO_write(in_, buffer_, static_cast<int>(n));
    });
}

// Runs the handshake as far as the bytes at hand allow, then sends, reads and calls itself again
// until OpenSSL reports success or a failure.
kj::Promise<void> Chd_ipc_tls_stream::handshake() {
    if (ssl_ == nullptr)
        return broken();
    // SSL_get_error() also looks at the thread's error queue, so a stale entry would turn a plain
    // "want read" into a failure. Reads and writes clear it for the same reason.
    ERR_clear_error();
    int const r = SSL_do_handshake(ssl_);
    if (r == 1) {
        // The pin holds for the certificate the session ended with, whatever the chain checks
        // did on the way.
        if (!pin_.empty()) {
            // This call takes a reference, which is released below. A missing certificate gives an
            // empty fingerprint and so counts as a mismatch.
            X509* cert = SSL_get1_peer_certificate(ssl_);
            bool const same = fingerprint_of(cert) == pin_;
            X509_free(cert);
            if (!same) {
                failure_ = "the peer's certificate was refused: its certificate is not the one "
                           "whose fingerprint is pinned";
                return broken();
            }
        }
        // The last handshake message may still sit in out_, so success is reported only after it
        // has been handed to the connection.
        return flush();
    }
    int const err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (eof_) {
            // The peer went without a word: a refusal of ours it did not wait for, or none.
            kj::Exception e = fail("during the handshake");
            return kj::mv(e);
        }
        // Sending comes before reading: the peer may be waiting for our message, and both sides
        // would wait for ever if it stayed in out_.
        return flush().then([this] { return fill(); }).then([this] { return handshake(); });
    }
    kj::Exception e = fail("during the handshake");
    // The alert that tells the peer why goes out before the promise breaks.
    return flush().then([e = kj::mv(e)]() mutable -> kj::Promise<void> { return kj::mv(e); },
                        [](kj::Exception&& e) -> kj::Promise<void> { return kj::mv(e); });
}

kj::Promise<size_t> Chd_ipc_tls_stream::tryRead(void* buffer, size_t min_bytes, size_t max_bytes) {
    return read_some(static_cast<kj::byte*>(buffer), min_bytes, max_bytes, 0);
}

// done counts the bytes already in the buffer and survives the waits. Example: with min_bytes 4 a
// read yields 3 bytes, OpenSSL then wants more, and after fill() the call resumes with done 3 and
// writes at buffer + 3. The caller's buffer must stay valid until the promise resolves.
kj::Promise<size_t> Chd_ipc_tls_stream::read_some(kj::byte* buffer, size_t min_bytes,
                                                   size_t max_bytes, size_t done) {
    if (ssl_ == nullptr)
        return broken();
    while (done < max_bytes) {
        ERR_clear_error();
        size_t const want = max_bytes - done;
        // SSL_read() takes an int, so a larger request is cut to INT_MAX and the loop fetches the
        // rest if it is still needed.
        int const n = SSL_read(ssl_, buffer + done, want > INT_MAX ? INT_MAX : static_cast<int>(want));
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (done >= min_bytes)
                break;
            continue;
        }
        int const err = SSL_get_error(ssl_, n);
        // The peer's close_notify ends the stream in order. As kj expects, a count below min_bytes
        // tells the caller so.
        if (err == SSL_ERROR_ZERO_RETURN)
            return done;  // the peer closed its side
        if (err == SSL_ERROR_WANT_READ) {
            // Reached with min_bytes 0, where a read that finds nothing returns at once and does
            // not wait.
            if (done >= min_bytes)
                break;
            if (eof_)
                return done;  // the connection ended beneath
            // What reading made OpenSSL write goes out in turn; the read need not wait for it.
            if (out_ != nullptr && BIO_ctrl_pending(out_) > 0) {
                kj::Promise<void> sent = flush();
                (void)sent;
            }
            return fill().then([this, buffer, min_bytes, max_bytes, done] {
                return read_some(buffer, min_bytes, max_bytes, done);
            });
        }
        kj::Exception e = fail("while reading");
        return flush().then([e = kj::mv(e)]() mutable -> kj::Promise<size_t> { return kj::mv(e); },
                            [](kj::Exception&& e) -> kj::Promise<size_t> { return kj::mv(e); });
    }
    // Anything reading made OpenSSL write (an answer to a key update) goes out in turn.
    if (out_ != nullptr && BIO_ctrl_pending(out_) > 0) {
        kj::Promise<void> sent = flush();  // the chain of writes keeps it going
        (void)sent;
    }
    return done;
}

// Seals the data into out_ before it returns and then flushes once. The caller's pieces are not
// looked at afterwards, as flush() sends its own copy of the encrypted bytes.
kj::Promise<void> Chd_ipc_tls_stream::write_all(
    kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
    if (ssl_ == nullptr || shut_)
        return kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__, kj::heapString("the stream is shut"));
    auto seal = [this](kj::byte const* data, size_t size) {
        size_t at = 0;
        // An empty piece skips the loop, so SSL_write() is not called with a length of zero.
        while (at < size) {
            ERR_clear_error();
            size_t const left = size - at;
            int const n = SSL_write(ssl_, data + at, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    };
    size_t total = 0;
    for (auto const& piece : pieces) total += piece.size();
    // A message's pieces are small as a rule: sealed as one record, not one record each.
    size_t const GATHER = 16384;
    // 16384 bytes is the most plaintext one TLS record can carry. Pieces of 8, 100 and 400 bytes
    // are copied together and sealed as one record of 508; a total of 16385 goes piece by piece,
    // and a single piece is sealed without the copy.
    if (pieces.size() > 1 && total <= GATHER) {
        kj::byte gathered[GATHER];
        size_t at = 0;
        for (auto const& piece : pieces) {
            std::memcpy(gathered + at, piece.begin(), piece.size());
            at += piece.size();
        }
        if (!seal(gathered, total))
            return fail("while writing");
        return flush();
    }
    for (auto const& piece : pieces)
        if (!seal(piece.begin(), piece.size()))
            return fail("while writing");
    return flush();
}

kj::Promise<void> Chd_ipc_tls_stream::write(void const* buffer, size_t size) {
    // The array of one lives on this stack frame, which is enough because write_all() has read it
    // before it returns its promise.
    kj::ArrayPtr<const kj::byte> piece(static_cast<kj::byte const*>(buffer), size);
    return write_all(kj::arrayPtr(&piece, 1));
}

kj::Promise<void> Chd_ipc_tls_stream::write(
    kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
    return write_all(pieces);
}

kj::Promise<void> Chd_ipc_tls_stream::whenWriteDisconnected() {
    return inner_->whenWriteDisconnected();
}

// Sends the close_notify and then closes the write side beneath. shut_ makes a second call
// harmless and has write_all() refuse data from here on.
void Chd_ipc_tls_stream::shutdownWrite() {
    if (shut_)
        return;
    shut_ = true;
    // OpenSSL treats SSL_shutdown() in the middle of a handshake as an error, so the connection is
    // then closed without a close_notify.
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // the close_notify, into the output
        openssl_reason();
    }
    // The connection's write side closes only after the queued writes have gone out. A failed
    // write is swallowed, as this method has no promise to report it through; storing the result
    // in written_ keeps the work running.
    auto done = flush().then([this] { inner_->shutdownWrite(); }, [](kj::Exception&&) {});
    written_ = done.fork();
}

void Chd_ipc_tls_stream::abortRead() {
    inner_->abortRead();
}

void Chd_ipc_tls_stream::getsockopt(int level, int option, void* value, kj::uint* length) {
    inner_->getsockopt(level, option, value, length);
}

void Chd_ipc_tls_stream::setsockopt(int level, int option, void const* value, kj::uint length) {
    inner_->setsockopt(level, option, value, length);
}

void Chd_ipc_tls_stream::getsockname(struct sockaddr* addr, kj::uint* length) {
    inner_->getsockname(addr, length);
}

void Chd_ipc_tls_stream::getpeername(struct sockaddr* addr, kj::uint* length) {
    inner_->getpeername(addr, length);
}

// The descriptor is that of the connection beneath and carries encrypted records. Bytes read or
// written on it directly would upset the TLS stream.
kj::Maybe<int> Chd_ipc_tls_stream::getFd() const {
    return inner_->getFd();
}
