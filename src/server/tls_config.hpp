// The TLS server configuration of TLS mode: the certificate chain and private
// key the server presents, the client-certificate policy (requested from every
// client, verified against the client CA bundle, not required), TLS 1.2 and 1.3
// only, and ALPN "h2" then "http/1.1".
#pragma once
#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/sha256.hpp"

namespace qel::server {

// The start-up messages of build_tls_config, in the order they are checked.
inline constexpr std::string_view tls_material_unreadable = "cannot read TLS material";
inline constexpr std::string_view tls_certificate_invalid = "invalid TLS certificate";
inline constexpr std::string_view tls_key_invalid = "invalid or missing TLS key";
inline constexpr std::string_view tls_client_ca_invalid = "invalid client CA";
inline constexpr std::string_view tls_client_ca_empty = "empty client CA bundle";
inline constexpr std::string_view tls_client_verifier_invalid = "invalid client verifier";
inline constexpr std::string_view tls_pair_invalid = "invalid TLS key/certificate pair";

// Built once at start and shared read-only by every connection (an SSL_CTX is
// safe to use from many threads once it is no longer changed).
struct TlsConfig {
    std::shared_ptr<SSL_CTX> ctx;
};

// Reads the three PEM files (each whole, once) and builds the configuration:
//   cert_path       every "CERTIFICATE" block, in file order, is the chain sent
//                   to clients (leaf first); other blocks are skipped;
//   key_path        the first "RSA PRIVATE KEY", "PRIVATE KEY" or "EC PRIVATE KEY"
//                   block is the key; blocks after it are not looked at;
//   client_ca_path  every "CERTIFICATE" block is a trust anchor for client
//                   certificates, and its subject is named in the request.
// The first failure gives one of the seven messages above. The key file's bytes
// and the decoded key are wiped from memory once the key is loaded.
Expected<TlsConfig, std::string> build_tls_config(const std::string& cert_path, const std::string& key_path,
                                                  const std::string& client_ca_path);

// After a server handshake made with the configuration above: the SHA-256 of the
// DER encoding of the client's end-entity certificate, or nothing when the client
// sent no certificate. A certificate is only ever present here once the handshake
// verified it against the client CA bundle.
std::optional<core::Sha256Digest> peer_fingerprint(const SSL* ssl);

}  // namespace qel::server
