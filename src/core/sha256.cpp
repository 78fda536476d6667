#include "core/sha256.hpp"

#include <sodium.h>

namespace qel::core {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Sha256Digest sha256(std::string_view data) {
    return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace qel::core
