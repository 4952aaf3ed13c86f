// OpenSSL for the daemon, loaded at its first call. The daemon's program links this in place
// of libssl and libcrypto (src/tls/CMakeLists.txt): each OpenSSL function the daemon calls is
// defined here, and forwards to the library's own, which libssl.so.3 (with libcrypto.so.3)
// gives once it is loaded. Only TLS calls OpenSSL, and its set-up is the first: a daemon
// without TLS never maps the two libraries, nor relocates them at start, which cost it about
// a millisecond and 1.7 MiB of resident memory. Every function is looked up at the load, as
// BIND_NOW would have done at start, so that a library lacking one fails the TLS set-up rather
// than a connection later.
//
// A call the daemon starts making fails its link as an undefined reference: add it to the
// list, with the parameters of its declaration (the compiler holds each definition against it).
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// The library whose functions the headers above declare.
static_assert(OPENSSL_VERSION_MAJOR == 3, "libssl.so.3 is OpenSSL 3's");

namespace {

constexpr const char* kLibrary = "libssl.so.3";

// name, parameters, arguments
#define NPRH_OPENSSL_CALLS(X)                                                                      \
  X(ASN1_TIME_to_tm, (const ASN1_TIME* a, struct tm* b), (a, b))                                   \
  X(BIO_ctrl, (BIO * a, int b, long c, void* d), (a, b, c, d))                                     \
  X(BIO_free, (BIO * a), (a))                                                                      \
  X(BIO_new, (const BIO_METHOD* a), (a))                                                           \
  X(BIO_new_mem_buf, (const void* a, int b), (a, b))                                               \
  X(BIO_s_mem, (), ())                                                                             \
  X(CRYPTO_get_ex_new_index,                                                                       \
    (int a, long b, void* c, CRYPTO_EX_new* d, CRYPTO_EX_dup* e, CRYPTO_EX_free* f),               \
    (a, b, c, d, e, f))                                                                            \
  X(ERR_clear_error, (), ())                                                                       \
  X(ERR_get_error, (), ())                                                                         \
  X(ERR_lib_error_string, (unsigned long a), (a))                                                  \
  X(ERR_peek_last_error, (), ())                                                                   \
  X(ERR_reason_error_string, (unsigned long a), (a))                                               \
  X(EVP_CIPHER_get_iv_length, (const EVP_CIPHER* a), (a))                                          \
  X(EVP_DecryptInit_ex,                                                                            \
    (EVP_CIPHER_CTX * a, const EVP_CIPHER* b, ENGINE* c, const unsigned char* d,                   \
     const unsigned char* e),                                                                      \
    (a, b, c, d, e))                                                                               \
  X(EVP_Digest,                                                                                    \
    (const void* a, size_t b, unsigned char* c, unsigned int* d, const EVP_MD* e, ENGINE* f),      \
    (a, b, c, d, e, f))                                                                            \
  X(EVP_EncryptInit_ex,                                                                            \
    (EVP_CIPHER_CTX * a, const EVP_CIPHER* b, ENGINE* c, const unsigned char* d,                   \
     const unsigned char* e),                                                                      \
    (a, b, c, d, e))                                                                               \
  X(EVP_MAC_CTX_set_params, (EVP_MAC_CTX * a, const OSSL_PARAM* b), (a, b))                        \
  X(EVP_PKEY_free, (EVP_PKEY * a), (a))                                                            \
  X(EVP_aes_256_cbc, (), ())                                                                       \
  X(EVP_sha256, (), ())                                                                            \
  X(OPENSSL_cleanse, (void* a, size_t b), (a, b))                                                  \
  X(OSSL_PARAM_construct_end, (), ())                                                              \
  X(OSSL_PARAM_construct_octet_string, (const char* a, void* b, size_t c), (a, b, c))              \
  X(OSSL_PARAM_construct_utf8_string, (const char* a, char* b, size_t c), (a, b, c))               \
  X(PEM_read_bio_PrivateKey, (BIO * a, EVP_PKEY * *b, pem_password_cb * c, void* d), (a, b, c, d)) \
  X(PEM_read_bio_X509, (BIO * a, X509 * *b, pem_password_cb * c, void* d), (a, b, c, d))           \
  X(PEM_read_bio_X509_AUX, (BIO * a, X509 * *b, pem_password_cb * c, void* d), (a, b, c, d))       \
  X(RAND_bytes, (unsigned char* a, int b), (a, b))                                                 \
  X(SSL_CTX_add_client_CA, (SSL_CTX * a, X509 * b), (a, b))                                        \
  X(SSL_CTX_check_private_key, (const SSL_CTX* a), (a))                                            \
  X(SSL_CTX_clear_options, (SSL_CTX * a, uint64_t b), (a, b))                                      \
  X(SSL_CTX_ctrl, (SSL_CTX * a, int b, long c, void* d), (a, b, c, d))                             \
  X(SSL_CTX_free, (SSL_CTX * a), (a))                                                              \
  X(SSL_CTX_get_cert_store, (const SSL_CTX* a), (a))                                               \
  X(SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * a), (a))                                    \
  X(SSL_CTX_get_ex_data, (const SSL_CTX* a, int b), (a, b))                                        \
  X(SSL_CTX_new, (const SSL_METHOD* a), (a))                                                       \
  X(SSL_CTX_set_alpn_select_cb, (SSL_CTX * a, SSL_CTX_alpn_select_cb_func b, void* c), (a, b, c))  \
  X(SSL_CTX_set_client_hello_cb, (SSL_CTX * a, SSL_client_hello_cb_fn b, void* c), (a, b, c))      \
  X(SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * a, void* b), (a, b))                        \
  X(SSL_CTX_set_ex_data, (SSL_CTX * a, int b, void* c), (a, b, c))                                 \
  X(SSL_CTX_set_num_tickets, (SSL_CTX * a, size_t b), (a, b))                                      \
  X(SSL_CTX_set_options, (SSL_CTX * a, uint64_t b), (a, b))                                        \
  X(SSL_CTX_set_security_level, (SSL_CTX * a, int b), (a, b))                                      \
  X(SSL_CTX_set_session_id_context, (SSL_CTX * a, const unsigned char* b, unsigned int c),         \
    (a, b, c))                                                                                     \
  X(SSL_CTX_set_tlsext_ticket_key_evp_cb,                                                          \
    (SSL_CTX * a,                                                                                  \
     int (*b)(SSL*, unsigned char*, unsigned char*, EVP_CIPHER_CTX*, EVP_MAC_CTX*, int)),          \
    (a, b))                                                                                        \
  X(SSL_CTX_set_verify, (SSL_CTX * a, int b, SSL_verify_cb c), (a, b, c))                          \
  X(SSL_CTX_use_PrivateKey, (SSL_CTX * a, EVP_PKEY * b), (a, b))                                   \
  X(SSL_CTX_use_certificate, (SSL_CTX * a, X509 * b), (a, b))                                      \
  X(SSL_client_hello_get0_ext, (SSL * a, unsigned int b, const unsigned char** c, size_t* d),      \
    (a, b, c, d))                                                                                  \
  X(SSL_ctrl, (SSL * a, int b, long c, void* d), (a, b, c, d))                                     \
  X(SSL_do_handshake, (SSL * a), (a))                                                              \
  X(SSL_free, (SSL * a), (a))                                                                      \
  X(SSL_get_SSL_CTX, (const SSL* a), (a))                                                          \
  X(SSL_get_error, (const SSL* a, int b), (a, b))                                                  \
  X(SSL_has_pending, (const SSL* a), (a))                                                          \
  X(SSL_new, (SSL_CTX * a), (a))                                                                   \
  X(SSL_pending, (const SSL* a), (a))                                                              \
  X(SSL_read_ex, (SSL * a, void* b, size_t c, size_t* d), (a, b, c, d))                            \
  X(SSL_select_next_proto,                                                                         \
    (unsigned char** a, unsigned char* b, const unsigned char* c, unsigned int d,                  \
     const unsigned char* e, unsigned int f),                                                      \
    (a, b, c, d, e, f))                                                                            \
  X(SSL_set_accept_state, (SSL * a), (a))                                                          \
  X(SSL_set_fd, (SSL * a, int b), (a, b))                                                          \
  X(SSL_set_options, (SSL * a, uint64_t b), (a, b))                                                \
  X(SSL_write_ex, (SSL * a, const void* b, size_t c, size_t* d), (a, b, c, d))                     \
  X(TLS_client_method, (), ())                                                                     \
  X(TLS_method, (), ())                                                                            \
  X(TLS_server_method, (), ())                                                                     \
  X(X509_NAME_print_ex, (BIO * a, const X509_NAME* b, int c, unsigned long d), (a, b, c, d))       \
  X(X509_STORE_add_cert, (X509_STORE * a, X509 * b), (a, b))                                       \
  X(X509_check_private_key, (const X509* a, const EVP_PKEY* b), (a, b))                            \
  X(X509_free, (X509 * a), (a))                                                                    \
  X(X509_get0_notAfter, (const X509* a), (a))                                                      \
  X(X509_get_subject_name, (const X509* a), (a))

enum Call : std::size_t {
#define NPRH_CALL_INDEX(name, parameters, arguments) call_##name,
  NPRH_OPENSSL_CALLS(NPRH_CALL_INDEX)
#undef NPRH_CALL_INDEX
      call_count
};

constexpr std::array<const char*, call_count> kNames = {
#define NPRH_CALL_NAME(name, parameters, arguments) #name,
    NPRH_OPENSSL_CALLS(NPRH_CALL_NAME)
#undef NPRH_CALL_NAME
};

// Without the library there is no TLS: the set-up fails as for a file it cannot use.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "TLS setup failed: %s\n", what);
  std::_Exit(101);
}

using Functions = std::array<void*, call_count>;

Functions load() {
  void* const library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) fail(::dlerror());
  Functions functions{};
  for (std::size_t i = 0; i < call_count; ++i) {
    // The handle's lookup takes in libcrypto, a dependency of libssl.
    functions[i] = ::dlsym(library, kNames[i]);
    if (functions[i] == nullptr) fail(::dlerror());
  }
  return functions;
}

// Loaded at the first call, from whichever thread makes it.
void* function(Call call) {
  static const Functions functions = load();
  return functions[call];
}

template <typename Function>
struct ResultOf;
template <typename Result, typename... Parameters>
struct ResultOf<Result(Parameters...)> {
  using type = Result;
};

}  // namespace

extern "C" {
#define NPRH_FORWARD(name, parameters, arguments)                              \
  ResultOf<decltype(name)>::type name parameters {                             \
    return reinterpret_cast<decltype(&name)>(function(call_##name)) arguments; \
  }
NPRH_OPENSSL_CALLS(NPRH_FORWARD)
#undef NPRH_FORWARD
}
