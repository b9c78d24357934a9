/*
 * Builds a certificate authority and a server certificate signed by it with OpenSSL, and hands
 * them out as PEM text. TestCa::make runs the same steps for both: a new key, a skeleton with
 * names and dates, the extensions, then the signature. The order matters, because the signature
 * covers all that was set before it and the key identifiers are derived from what the certificates
 * already hold. Each OpenSSL result goes through check(), which throws on failure, while Owned
 * frees what was made so far.
 */
#include "support/test_ca.h"

#include "support/openssl_error.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace updater::test {
namespace {

// One deleter for all the OpenSSL types used here: overload resolution picks the matching free
// function, and unique_ptr does not call it for null.
struct OsslFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, OsslFree>;

[[noreturn]] void fail(const std::string& what) {
    throw_openssl_failure("TestCa", what);
}

// `what` ends up in the exception's text, so callers pass the name of the OpenSSL call or, in
// add_ext, the extension's value.
void check(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

Owned<EVP_PKEY> make_key() {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    check(ctx != nullptr, "EVP_PKEY_CTX_new_from_name");
    check(EVP_PKEY_keygen_init(ctx.get()) == 1, "EVP_PKEY_keygen_init");
    check(EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") == 1, "EVP_PKEY_CTX_set_group_name");
    // It must start as null: EVP_PKEY_generate then allocates the key, and the caller owns it.
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_generate(ctx.get(), &key) == 1, "EVP_PKEY_generate");
    return Owned<EVP_PKEY>(key);
}

// Wine's certificate chain check joins an ECDSA signature's r and s without padding them to the
// key's size, so a signature whose r or s begins with a zero byte (about one in a hundred) fails
// there as "not signature valid". Signing again gives another signature.
bool has_full_length_signature(const X509* cert) {
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert);
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets this local one; the bytes still
    // belong to the certificate.
    const unsigned char* der = ASN1_STRING_get0_data(bits);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
    check(sig != nullptr, "d2i_ECDSA_SIG");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // BN_num_bytes leaves out leading zero bytes. A P-256 value of full size has 32 bytes, so an r
    // that begins with one zero byte counts 31 and the signature is turned down.
    const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
    ECDSA_SIG_free(sig);
    return full;
}

// Signs until r and s both have full length. X509_sign returns the signature's size, hence the
// test for more than 0, and each new signature replaces the one before it. Call it last, since a
// later change to the certificate would make the signature wrong.
void sign(X509* cert, EVP_PKEY* key, const char* what) {
    do {
        check(X509_sign(cert, key, EVP_sha256()) > 0, what);
    } while (!has_full_length_signature(cert));
}

// `issuer` null means self-signed.
Owned<X509> make_cert_skeleton(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
    Owned<X509> cert(X509_new());
    check(cert != nullptr, "X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");

    // Random positive serial so certificates of different CAs never collide.
    Owned<BIGNUM> serial(BN_new());
    // With 63 bits the top bit of an eight-byte number stays clear.
    check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "BN_to_ASN1_INTEGER");

    // Starting an hour back lets a peer whose clock runs somewhat behind still accept the
    // certificate.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600) != nullptr, "notAfter");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "X509_NAME_add_entry_by_txt");
    // A self-signed certificate names itself as issuer, so its own subject must be filled in
    // before this point. The name is copied, and `issuer` need not outlive the call.
    X509_NAME* issuer_name = issuer ? X509_get_subject_name(issuer) : name;
    check(X509_set_issuer_name(cert.get(), issuer_name) == 1, "X509_set_issuer_name");
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    return cert;
}

// Adds one extension written in OpenSSL's config syntax. The context supplies the certificates
// that "hash" and "keyid" refer to: the subject needs its public key by now, and the issuer its
// subject key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, value);
    // X509_add_ext stores a copy, so `ext` is still ours to free.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

std::string to_pem(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own memory; the string copies it before `bio` is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(len));
}

std::string to_pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

} // namespace

TestCa TestCa::make(const std::string& common_name, const std::vector<std::string>& extra_dns_names) {
    Owned<EVP_PKEY> ca_key = make_key();
    Owned<X509> ca = make_cert_skeleton(ca_key.get(), common_name, nullptr);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key id must exist before the authority key id can refer to it.
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_ext(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    sign(ca.get(), ca_key.get(), "X509_sign CA");

    Owned<EVP_PKEY> leaf_key = make_key();
    Owned<X509> leaf = make_cert_skeleton(leaf_key.get(), "localhost", ca.get());
    add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    std::string alt_names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& name : extra_dns_names) {
        // The config syntax would read a comma as the start of the next entry.
        if (name.empty() || name.find_first_of(",\r\n") != std::string::npos)
            throw std::invalid_argument("TestCa: bad DNS name '" + name + "'");
        alt_names += ",DNS:" + name;
    }
    add_ext(leaf.get(), ca.get(), NID_subject_alt_name, alt_names.c_str());
    add_ext(leaf.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // The CA's key signs here, not the leaf's own, which is what chains the leaf to the CA.
    sign(leaf.get(), ca_key.get(), "X509_sign leaf");

    // The CA's private key is not handed out, so nothing more can be signed by this CA once make()
    // returns.
    TestCa out;
    out.ca_cert_pem = to_pem(ca.get());
    out.server_cert_pem = to_pem(leaf.get());
    out.server_key_pem = to_pem(leaf_key.get());
    return out;
}

// `dir` must exist already, since opening the stream creates the file but no folders. An existing
// file of that name is overwritten.
std::string TestCa::write_ca_file(const std::string& dir, const std::string& name) const {
    const std::filesystem::path path = std::filesystem::u8path(dir) / std::filesystem::u8path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(ca_cert_pem.data(), static_cast<std::streamsize>(ca_cert_pem.size()));
    out.close();
    if (!out)
        throw std::runtime_error("TestCa: cannot write " + path.u8string());
    return path.u8string();
}

} // namespace updater::test
