// TLS under the process link, on OpenSSL: a context made from the options, and a stream that
// carries the link's bytes encrypted over a connection. Internal to the link.
//
// Both ends authenticate: each presents a certificate and checks the other's against the CA file
// or the pinned fingerprint of the options (a tool that trusts a CA also checks that the master's
// certificate names the host it dialled). TLS 1.2 at the least, forward-secret AEAD ciphers only,
// no renegotiation, no compression, no session resumption. Nothing of the link is read or written
// before the handshake has succeeded.
#ifndef CHD_SRC_IPC_CHD_IPC_TLS_H
#define CHD_SRC_IPC_CHD_IPC_TLS_H

#include <kj/async-io.h>

#include <memory>
#include <string>

#include "chd_ipc_net.h"

struct Chd_ipc_options;
struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

class Chd_ipc_tls_context {
  public:
    // The context of one side (server: the master's process). Null with CHD_IPC_BAD_TLS_SETTING
    // and CHD_FAILED when a certificate, key, CA file or fingerprint cannot be used, or when the
    // options name no certificate, no key, or nothing to trust.
    static std::unique_ptr<Chd_ipc_tls_context> make(Chd_ipc_options const& options, bool server,
                                                     Chd_ipc_address const& addr,
                                                     Core_status& status);
    ~Chd_ipc_tls_context();
    Chd_ipc_tls_context(Chd_ipc_tls_context const&) = delete;
    Chd_ipc_tls_context& operator=(Chd_ipc_tls_context const&) = delete;

    bool server() const { return server_; }

  private:
    friend class Chd_ipc_tls_stream;
    Chd_ipc_tls_context() = default;

    ssl_ctx_st* ctx_ = nullptr;
    bool server_ = false;
    bool trusts_ca_ = false;
    std::string pin_;          // the peer certificate's SHA-256, raw bytes; empty: none
    std::string server_name_;  // what a tool expects the master's certificate to name
};

// One connection under TLS. Owns the connection beneath it. The context may go first.
class Chd_ipc_tls_stream final : public kj::AsyncIoStream {
  public:
    Chd_ipc_tls_stream(Chd_ipc_tls_context const& context, kj::Own<kj::AsyncIoStream> inner);
    ~Chd_ipc_tls_stream() noexcept(false);

    // Resolves once the handshake succeeded; breaks (failure() says why) when it failed.
    kj::Promise<void> handshake();
    // Why the handshake or the connection failed at the TLS layer (a refused or missing
    // certificate, an alert from the peer); empty while nothing failed there.
    std::string const& failure() const { return failure_; }

    kj::Promise<size_t> tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override;
    kj::Promise<void> write(void const* buffer, size_t size) override;
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;
    kj::Promise<void> whenWriteDisconnected() override;
    void shutdownWrite() override;
    void abortRead() override;
    void getsockopt(int level, int option, void* value, kj::uint* length) override;
    void setsockopt(int level, int option, void const* value, kj::uint length) override;
    void getsockname(struct sockaddr* addr, kj::uint* length) override;
    void getpeername(struct sockaddr* addr, kj::uint* length) override;
    kj::Maybe<int> getFd() const override;

    // OpenSSL's check of the peer's certificate, with the pin.
    static int verify(int ok, struct x509_store_ctx_st* store);

  private:
    // Hands what OpenSSL wrote to the connection, after everything handed before.
    kj::Promise<void> flush();
    // Reads more of the connection for OpenSSL; eof_ once it ended.
    kj::Promise<void> fill();
    kj::Promise<size_t> read_some(kj::byte* buffer, size_t min_bytes, size_t max_bytes,
                                  size_t done);
    kj::Promise<void> write_all(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces);
    // Records why OpenSSL failed and answers the exception to break the caller's promise with.
    kj::Exception fail(char const* during);
    // The exception for the failure recorded.
    kj::Exception broken() const;

    ssl_st* ssl_ = nullptr;
    bio_st* in_ = nullptr;   // owned by ssl_
    bio_st* out_ = nullptr;  // owned by ssl_
    kj::Own<kj::AsyncIoStream> inner_;
    kj::ForkedPromise<void> written_;  // every write handed to the connection so far
    int writing_ = 0;                  // writes on their way
    bool eof_ = false;
    bool shut_ = false;
    bool trusts_ca_ = false;
    bool pin_matched_ = false;
    std::string pin_;
    std::string verify_failure_;
    std::string failure_;
    kj::byte buffer_[16384];
};

#endif
