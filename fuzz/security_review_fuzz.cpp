// A company's security review body as the endpoint adapter reads it: the
// command tagged by "action" (a name only), the adapter's checks, and the
// object the database function receives, which must read back as a command
// with the same encoding that passes the same checks.
#include <cstddef>
#include <cstdint>

#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "security_reviews/review.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    auto decoded = core::json::decode_body<security_reviews::Review>(fuzz::text_of(data, size));
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return 0;
    }
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    if (!body) return 0;
    const security_reviews::Review& review = body->value;
    const std::string text = core::json::to_json(security_reviews::encode_security_review(review));
    auto again = core::json::decode_json<security_reviews::Review>(text);
    QEL_FUZZ_CHECK(again && again->index() == review.index());
    QEL_FUZZ_CHECK(security_reviews::acceptable(*again));
    QEL_FUZZ_CHECK(core::json::to_json(security_reviews::encode_security_review(*again)) == text);
    return 0;
}
