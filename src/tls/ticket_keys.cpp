#include "tls/ticket_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace nprh::tls {
namespace {

int keys_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TicketKeys::Key random_key() {
  TicketKeys::Key key{};
  if (RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) != 1 ||
      RAND_bytes(key.cipher_key.data(), static_cast<int>(key.cipher_key.size())) != 1 ||
      RAND_bytes(key.mac_key.data(), static_cast<int>(key.mac_key.size())) != 1) {
    throw std::runtime_error("the random generator gave no ticket key");
  }
  return key;
}

bool set_mac_key(EVP_MAC_CTX* mac, TicketKeys::Key& key) {
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac_key.data(), key.mac_key.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket callback: 1 sealed or opened, 2 opened and to be renewed, 0 a ticket whose
// key is gone (a full handshake follows), -1 a failure.
int on_ticket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
              EVP_MAC_CTX* mac, int seal) {
  auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keys_index()));
  if (keys == nullptr) return -1;
  if (seal != 0) {
    auto key = keys->sealing_key();
    std::copy(key.name.begin(), key.name.end(), name);
    const int iv_length = EVP_CIPHER_get_iv_length(EVP_aes_256_cbc());
    if (RAND_bytes(iv, iv_length) != 1) return -1;
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher_key.data(), iv) != 1) {
      return -1;
    }
    return set_mac_key(mac, key) ? 1 : -1;
  }
  auto found = keys->opening_key(name);
  if (!found) return 0;
  if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, found->key.cipher_key.data(), iv) !=
      1) {
    return -1;
  }
  if (!set_mac_key(mac, found->key)) return -1;
  return found->renew ? 2 : 1;
}

}  // namespace

TicketKeys::TicketKeys(Clock clock)
    : clock_(std::move(clock)), current_(random_key()), current_since_(clock_()) {}

void TicketKeys::rotate_if_due() {
  const auto now = clock_();
  if (now - current_since_ < kTicketKeyRotation) return;
  // A process idle for more than a whole period keeps no key that sealed a ticket so long ago.
  previous_.reset();
  if (now - current_since_ < 2 * kTicketKeyRotation) previous_ = current_;
  current_ = random_key();
  current_since_ = now;
}

TicketKeys::Key TicketKeys::sealing_key() {
  const std::lock_guard lock(mutex_);
  rotate_if_due();
  return current_;
}

std::optional<TicketKeys::Found> TicketKeys::opening_key(const unsigned char* name) {
  const std::lock_guard lock(mutex_);
  rotate_if_due();
  if (std::equal(current_.name.begin(), current_.name.end(), name)) return Found{current_, false};
  if (previous_ && std::equal(previous_->name.begin(), previous_->name.end(), name)) {
    return Found{*previous_, true};
  }
  return std::nullopt;
}

void TicketKeys::install(SSL_CTX* context) {
  SSL_CTX_set_ex_data(context, keys_index(), this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(context, on_ticket);
}

}  // namespace nprh::tls
