// The router state every handler receives its own copy of.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace qel::pg {
class Pool;
}

namespace qel::core {

// A validated Ed25519 verification key: its 32-byte encoding (the decoded point
// is recomputed by libsodium where it is used).
struct JobPublicKey {
    std::array<std::uint8_t, 32> bytes{};
};

struct AppState {
    std::optional<JobPublicKey> job_public_key;
    std::shared_ptr<pg::Pool> pool;
};

}  // namespace qel::core
