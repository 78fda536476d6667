// Fuzz target for the learning operation codec (scripts/fuzz; libFuzzer with clang).
// Whatever decodes must encode to an object that decodes again to the same
// encoding; the member matcher must never fail to produce a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/json/decode.hpp"
#include "core/json/write.hpp"
#include "learning/operation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    auto name = learning::identify_technician_id_field_bytes(std::span<const std::uint8_t>(data, size));
    if (!name && name.error().empty()) std::abort();

    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto content = core::json::decode_json<core::json::Content>(text);
    if (!content) return 0;
    auto op = learning::decode_learning_operation(*content);
    if (!op) {
        if (op.error().empty()) std::abort();
        return 0;
    }
    std::string encoded = core::json::to_json(learning::encode_learning_operation(*op));
    auto again = learning::decode_learning_operation(*core::json::decode_json<core::json::Content>(encoded));
    if (!again || core::json::to_json(learning::encode_learning_operation(*again)) != encoded) std::abort();
    return 0;
}
