#include "learning/triage_store.hpp"

#include <stdexcept>
#include <vector>

#include "learning/catalogue.hpp"

namespace qel::learning {

using core::Status;

Task<core::Outcome<TriageResult>> resolve_ticket_triage(pg::Transaction& tx, boost::uuids::uuid ticket) {
    const Catalogue& catalogue = load_embedded_catalogue();

    auto stored = co_await tx.query(triage_stored_sql, pg::Param::uuid(ticket));
    if (!stored) co_return Status::unavailable;
    if (!stored->empty()) {
        auto result = stored->get<boost::json::value>(0, 0);
        auto hash = stored->get<std::string>(0, 1);
        auto reviewer = stored->get<std::optional<boost::uuids::uuid>>(0, 2);
        if (!result || !hash || !reviewer) co_return Status::unavailable;
        if (*hash == catalogue.hash() || reviewer->has_value()) {
            // Current catalogue: the stored result stands, reviewed or not. Older
            // catalogue but reviewed: a human decided; flag it instead of recomputing.
            TriageResult out(std::move(*result));
            out.set_catalogue_review_required(*hash != catalogue.hash());
            co_return std::move(out);
        }
        // Older catalogue and nobody reviewed it: recompute below (not written back).
    }

    // The text and the findings are independent reads: one round trip.
    std::vector<pg::Statement> reads;
    reads.push_back(pg::statement(triage_ticket_text_sql, pg::Param::uuid(ticket)));
    reads.push_back(pg::statement(triage_findings_sql, pg::Param::uuid(ticket)));
    auto read = co_await tx.pipeline(std::move(reads));
    if (!read) co_return Status::unavailable;
    const pg::Rows* text = &(*read)[0];
    const pg::Rows* rows = &(*read)[1];
    if (text->empty()) co_return Status::not_found;
    auto subject = text->get<std::string>(0, 0);
    auto body = text->get<std::string>(0, 1);
    if (!subject || !body) co_return Status::unavailable;

    std::vector<boost::json::value> findings;
    findings.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
        auto finding = rows->get<boost::json::value>(i, 0);
        if (!finding) co_return Status::unavailable;
        findings.push_back(std::move(*finding));
    }
    co_return compute_triage(catalogue, *subject, *body, findings);
}

Task<core::Outcome<std::vector<pg::Statement>>> ticket_triage_writes(pg::Transaction& tx, boost::uuids::uuid ticket) {
    auto resolved = co_await resolve_ticket_triage(tx, ticket);
    if (!resolved) co_return resolved.status();
    const TriageResult& result = *resolved;

    auto severity = result.severity();
    if (!severity) throw std::logic_error("triage result without a severity");

    std::vector<pg::Statement> writes;
    writes.push_back(pg::statement(triage_insert_sql, pg::Param::uuid(ticket), pg::Param::jsonb(result.json()),
                                   pg::Param::text(load_embedded_catalogue().hash())));
    writes.push_back(pg::statement(triage_raise_severity_sql, pg::Param::uuid(ticket), pg::Param::text(*severity)));
    co_return std::move(writes);
}

Task<core::Outcome<void>> record_ticket_triage(pg::Transaction& tx, boost::uuids::uuid ticket) {
    auto writes = co_await ticket_triage_writes(tx, ticket);
    if (!writes) co_return writes.status();
    auto written = co_await tx.pipeline(std::move(*writes));
    if (!written) co_return Status::unavailable;
    co_return core::Outcome<void>{};
}

}  // namespace qel::learning
