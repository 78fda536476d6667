// The start-up environment as run_control_plane reads it: QEL_BIND,
// QEL_DATABASE_URL, QEL_JOB_PUBLIC_KEY and QEL_KMS_JOB_KEY_ARN, given here as
// the input's parts separated by NUL bytes (which no environment value holds).
// A value that is not UTF-8 counts as unset, as env_var reads it. The listener
// address must be written back (format_endpoint) as text that parses to the
// same address; the database URL is read as the PostgreSQL client reads it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "core/text.hpp"
#include "signing/job_key.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    std::array<std::optional<std::string>, 4> values;
    std::string_view rest = fuzz::text_of(data, size);
    for (auto& value : values) {
        const auto nul = rest.find('\0');
        const std::string_view part = rest.substr(0, nul);
        if (core::is_valid_utf8(part)) value = std::string(part);
        if (nul == std::string_view::npos) break;
        rest = rest.substr(nul + 1);
    }
    const auto& [bind_text, url, key_hex, kms_arn] = values;

    if (auto bind = app::parse_bind_address(bind_text.value_or("127.0.0.1:8788"))) {
        (void)app::is_loopback_bind(*bind);
        auto again = app::parse_bind_address(app::format_endpoint(*bind));
        QEL_FUZZ_CHECK(again && *again == *bind);
    }
    if (url) {
        if (auto database = app::read_database_url(*url)) {
            QEL_FUZZ_CHECK(!database->conninfo.empty() && !database->sslmode.empty());
            (void)app::is_local_database_host(database->host);
        } else {
            QEL_FUZZ_CHECK(database.error() == "invalid database configuration");
        }
    }
    auto key = signing::load_job_key(key_hex, kms_arn);
    QEL_FUZZ_CHECK(key || !key.error().empty());
    return 0;
}
