// The learning operation codec, as the desk's `learning` command reaches it:
// the request held as read (Content), then decoded. Whatever decodes must
// encode to an object that decodes again to the same encoding (the desk's
// request digest relies on it), and every refusal carries a message. The
// member matcher of `technician_id` never fails without one.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/json/decode.hpp"
#include "core/json/write.hpp"
#include "learning/operation.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    auto name = learning::identify_technician_id_field_bytes(std::span<const std::uint8_t>(data, size));
    QEL_FUZZ_CHECK(name || !name.error().empty());

    auto content = core::json::decode_json<core::json::Content>(fuzz::text_of(data, size));
    if (!content) {
        fuzz::check_decode_error(content.error());
        return 0;
    }
    auto op = learning::decode_learning_operation(*content);
    if (!op) {
        QEL_FUZZ_CHECK(!op.error().empty());
        return 0;
    }
    const std::string encoded = core::json::to_json(learning::encode_learning_operation(*op));
    auto reread = core::json::decode_json<core::json::Content>(encoded);
    QEL_FUZZ_CHECK(reread);
    auto again = learning::decode_learning_operation(*reread);
    QEL_FUZZ_CHECK(again && again->index() == op->index());
    QEL_FUZZ_CHECK(core::json::to_json(learning::encode_learning_operation(*again)) == encoded);
    return 0;
}
