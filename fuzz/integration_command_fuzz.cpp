// The integration administration body as the endpoint adapter reads it: the
// command tagged by "action" (anywhere among its members, or first in the
// array form), the adapter's checks, and the object the database function
// receives, which must read back as the very same command.
#include <cstddef>
#include <cstdint>

#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "integrations/command.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    auto decoded = core::json::decode_body<integrations::IntegrationCommand>(fuzz::text_of(data, size));
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return 0;
    }
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    if (!body) return 0;
    const integrations::IntegrationCommand& command = body->value;
    const std::string text = core::json::to_json(integrations::encode_integration_command(command));
    auto again = integrations::decode_integration_command(text);
    QEL_FUZZ_CHECK(again && *again == command);
    QEL_FUZZ_CHECK(integrations::acceptable(*again));
    return 0;
}
