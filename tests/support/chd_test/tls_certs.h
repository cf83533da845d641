// Certificates for the TLS tests, made at test time with OpenSSL in the test's own directory:
// certificate authorities, certificates they issue (valid or not), self-signed ones. Nothing of
// them outlives the test.
#ifndef CHD_TEST_TLS_CERTS_H
#define CHD_TEST_TLS_CERTS_H

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tls_test {

// A certificate and its key, as files, and the certificate's SHA-256 fingerprint as
// `openssl x509 -fingerprint -sha256` prints it.
struct Identity {
    std::string cert;
    std::string key;
    std::string fingerprint;
};

class Authority {
  public:
    // A self-signed CA named name; its certificate is written to dir/stem.pem.
    Authority(std::string const& dir, std::string const& stem)
        : dir_(dir), key_(EVP_EC_gen("P-256")) {
        cert_ = make(stem + " CA", {}, -1, 3650, true, nullptr, nullptr);
        file_ = dir + "/" + stem + ".pem";
        write_cert(file_, cert_);
    }
    ~Authority() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    Authority(Authority const&) = delete;
    Authority& operator=(Authority const&) = delete;

    std::string const& file() const { return file_; }

    // A certificate this CA issues for the names in sans ("DNS:...", "IP:..."), valid from
    // `from` days to `to` days from now.
    Identity issue(std::string const& stem, std::vector<std::string> const& sans, long from = -1,
                   long to = 365) const {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = make(stem, sans, from, to, false, key, this);
        Identity id = save(dir_, stem, cert, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        return id;
    }

    // A certificate signed by its own key.
    static Identity self_signed(std::string const& dir, std::string const& stem,
                                std::vector<std::string> const& sans) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = make_with(stem, sans, -1, 365, false, key, nullptr, key);
        Identity id = save(dir, stem, cert, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        return id;
    }

  private:
    X509* make(std::string const& cn, std::vector<std::string> const& sans, long from, long to,
               bool ca, EVP_PKEY* subject_key, Authority const* issuer) const {
        return make_with(cn, sans, from, to, ca, subject_key == nullptr ? key_ : subject_key,
                         issuer == nullptr ? nullptr : issuer->cert_,
                         issuer == nullptr ? key_ : issuer->key_);
    }

    static X509* make_with(std::string const& cn, std::vector<std::string> const& sans,
                           long from, long to, bool ca, EVP_PKEY* subject_key, X509* issuer,
                           EVP_PKEY* signing_key) {
        static long serial = 1;
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert), from * 86400L);
        X509_gmtime_adj(X509_getm_notAfter(cert), to * 86400L);
        X509_set_pubkey(cert, subject_key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<unsigned char const*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, issuer == nullptr ? name : X509_get_subject_name(issuer));
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, issuer == nullptr ? cert : issuer, cert, nullptr, nullptr, 0);
        std::vector<std::pair<int, std::string>> ext = {
            {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
            {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
        };
        if (!ca)
            ext.push_back({NID_ext_key_usage, "serverAuth,clientAuth"});
        std::string alt;
        for (auto const& s : sans) alt += (alt.empty() ? "" : ",") + s;
        if (!alt.empty())
            ext.push_back({NID_subject_alt_name, alt});
        for (auto const& [nid, value] : ext) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            X509_add_ext(cert, e, -1);
            X509_EXTENSION_free(e);
        }
        X509_sign(cert, signing_key, EVP_sha256());
        return cert;
    }

    static void write_cert(std::string const& file, X509* cert) {
        FILE* f = std::fopen(file.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
    }

    static Identity save(std::string const& dir, std::string const& stem, X509* cert,
                         EVP_PKEY* key) {
        Identity id;
        id.cert = dir + "/" + stem + ".crt";
        id.key = dir + "/" + stem + ".key";
        write_cert(id.cert, cert);
        // The key is for its owner only, or the link refuses it.
        int fd = ::open(id.key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE* f = ::fdopen(fd, "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        X509_digest(cert, EVP_sha256(), md, &size);
        id.fingerprint = "SHA256:";
        char hex[4];
        for (unsigned int i = 0; i < size; ++i) {
            std::snprintf(hex, sizeof hex, i + 1 < size ? "%02X:" : "%02X", md[i]);
            id.fingerprint += hex;
        }
        return id;
    }

    std::string dir_;
    std::string file_;
    EVP_PKEY* key_;
    X509* cert_ = nullptr;
};

}  // namespace tls_test

#endif
