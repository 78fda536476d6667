// The body of a desk workflow command as the endpoint adapter reads it: the
// record around a command tagged by "action" anywhere among its members (the
// learning request handed to its own codec), the adapter's checks, then the
// run-time value rules of the command that need no database. The digest's generic form
// must read back as a mutation with the same digest: the desk compares digests
// of replays whose bodies may be spelled differently.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "core/overloaded.hpp"
#include "desk/workflow_command.hpp"
#include "desk/workflow_notes.hpp"
#include "desk/workflow_route.hpp"
#include "desk/workflow_status.hpp"
#include "support/adapter.hpp"
#include "support/check.hpp"

namespace {

using namespace qel;

void value_rules(const desk::DeskCommand& command) {
    std::visit(
        core::Overloaded{
            [](const desk::cmd::Note& note) { (void)desk::note_fields_acceptable(note); },
            [](const desk::cmd::Route& route) {
                (void)desk::is_route_queue(route.queue);
                (void)desk::is_route_priority(route.priority);
                (void)desk::is_route_kind(route.kind);
                (void)desk::is_escalation_level(route.escalation);
                if (desk::find_invalid_tag(route.tags)) return;
                const auto tags = desk::normalise_tags(route.tags);
                QEL_FUZZ_CHECK(std::adjacent_find(tags.begin(), tags.end(), std::greater_equal<>()) == tags.end());
            },
            [](const desk::cmd::Status& status) {
                if (auto parsed = desk::parse_ticket_status(status.status))
                    QEL_FUZZ_CHECK(desk::ticket_status_name(*parsed) == status.status);
                for (auto current : desk::ticket_status_names)
                    (void)desk::allow_status_transition(current, status.status);
            },
            [](const auto&) {},
        },
        command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = core::json::decode_body<desk::DeskMutation>(fuzz::text_of(data, size));
    if (!decoded) {
        fuzz::check_body_refusal(decoded.error());
        return 0;
    }
    auto body = fuzz::adapter_accepts(std::move(*decoded));
    if (!body) return 0;
    const desk::DeskMutation* mutation = &body->value;
    value_rules(mutation->command);

    const core::Uuid ticket{
        {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};
    const std::string written = core::json::to_json(desk::write_mutation_value(*mutation));
    auto again = desk::decode_desk_mutation(written);
    QEL_FUZZ_CHECK(again);
    QEL_FUZZ_CHECK(desk::action_name(again->command) == desk::action_name(mutation->command));
    QEL_FUZZ_CHECK(desk::workflow_digest_text(ticket, *again) == desk::workflow_digest_text(ticket, *mutation));
    (void)desk::workflow_request_digest(ticket, *mutation);
    return 0;
}
