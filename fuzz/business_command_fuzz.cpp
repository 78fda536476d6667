// A business record change as the endpoint adapter reads it: `put` or
// `transition` (tagged by "action", or the array form), the details reader
// inside `put` (fourteen kinds tagged by "kind", a name or a position), every
// check of the endpoint adapter, and the object the database function receives. That object must read
// back as the very same command, and its details alone through the details
// reader as the same details.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "business/command.hpp"
#include "business/records.hpp"
#include "core/json/content.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    const std::string_view body = fuzz::text_of(data, size);
    // The details reader on its own, over any JSON value.
    if (auto content = core::json::decode_json<core::json::Content>(body)) {
        auto details = business::decode_business_details(*content);
        QEL_FUZZ_CHECK(details || !details.error().empty());
        if (details) {
            const boost::json::value encoded(business::encode_business_details(*details));
            auto again = business::decode_business_details(core::json::Content::from_value(encoded));
            QEL_FUZZ_CHECK(again && *again == *details);
            (void)business::check_business_details(*details);
        }
    }

    auto decoded = core::json::decode_body<business::BusinessCommand>(body);
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return 0;
    }
    auto accepted = fuzz::adapter_accepts(std::move(*decoded));
    if (!accepted) return 0;
    const business::BusinessCommand& command = accepted->value;
    const boost::json::object encoded = business::encode_business_command(command);
    auto again = business::decode_business_command(core::json::to_json(encoded));
    QEL_FUZZ_CHECK(again && *again == command);
    QEL_FUZZ_CHECK(business::check_business_command(*again));
    return 0;
}
