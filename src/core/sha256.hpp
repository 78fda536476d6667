// SHA-256 of a byte string (token digests, certificate fingerprints, hashes).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace qel::core
