// A fixed Ed25519 key of the fuzz targets: the agent's (or the job signer's)
// side of a proof, so that a target can sign what it was given and check that
// the server's verification accepts exactly that.
#pragma once
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/hex.hpp"

namespace qel::fuzz {

class Signer {
public:
    Signer() {
        if (sodium_init() < 0) std::abort();
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
        crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
    }

    const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

    // The 128 lowercase hexadecimal digits of the signature over `message`.
    std::string sign_hex(std::string_view message) const {
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key_.data());
        return core::hex_lower(signature);
    }

private:
    std::array<std::uint8_t, 32> public_key_{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

inline const Signer& signer() {
    static const Signer instance;
    return instance;
}

// Seeds ask the target to sign their body by carrying this signature text.
inline bool asks_for_signature(std::string_view signature_hex) {
    return signature_hex.size() == 128 && signature_hex.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace qel::fuzz
