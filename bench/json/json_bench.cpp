// The JSON core's hot paths: decoding a typical ticket body (object form),
// writing a 100-row ticket list with keys in byte order, and rewriting a page
// of 100 rows as PostgreSQL's jsonb text gives them (keys by length first).
// boost::json's own parse and serialize of the same texts run beside them as
// the reference.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/json/decode.hpp"
#include "core/json/write.hpp"

namespace bench {
struct TicketInput {
    std::string subject;
    std::string body;
    std::optional<qel::core::Uuid> asset_id;
};
QEL_JSON_RECORD(TicketInput, "TicketInput", subject, body, asset_id)
}  // namespace bench

namespace {

const std::string ticket_body =
    R"({"subject":"Laptop cannot reach the VPN after the update","body":"Since this morning's )"
    R"(update the VPN client shows \"authentication failed\" and Outlook keeps asking for the )"
    R"(password. Restarted twice; the office Wi-Fi works for browsing.\nUser: j.doe@example.com",)"
    R"("asset_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})";

boost::json::value ticket_list() {
    boost::json::array tickets;
    for (int i = 0; i < 100; ++i) {
        tickets.push_back(
            boost::json::parse(R"({"subject":"Printer on floor 2 jams","status":"triaged",)"
                               R"("severity":"normal","id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                               R"("created_at":"2026-01-02T03:04:05.678+00:00","asset_id":null,)"
                               R"("triage":{"tags":["hardware","printing"],"needs_human":false,)"
                               R"("severity":"normal","llm_status":"disabled"},"version":3,"sla_hours":24.0})"));
    }
    boost::json::object page;
    page["tickets"] = std::move(tickets);
    page["next_cursor"] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    return page;
}

void DecodeTicketBody(benchmark::State& state) {
    for (auto _ : state) {
        auto ticket = qel::core::json::decode_json<bench::TicketInput>(ticket_body);
        benchmark::DoNotOptimize(ticket);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ticket_body.size()));
}
BENCHMARK(DecodeTicketBody);

void ReferenceBoostParseTicketBody(benchmark::State& state) {
    for (auto _ : state) {
        auto value = boost::json::parse(ticket_body);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ticket_body.size()));
}
BENCHMARK(ReferenceBoostParseTicketBody);

void WriteTicketList(benchmark::State& state) {
    const auto list = ticket_list();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = qel::core::json::to_json(list);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(WriteTicketList);

void ReferenceBoostSerializeTicketList(benchmark::State& state) {
    const auto list = ticket_list();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = boost::json::serialize(list);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(ReferenceBoostSerializeTicketList);

// A row of the ticket view as jsonb prints it.
const std::string ticket_row =
    R"({"body": "Body of ticket 17", "number": 17, "source": "api", "status": "new", "subject": "Ticket 17", )"
    R"("asset_id": null, "severity": "normal", "ticket_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", )"
    R"("body_truncated": false})";

void RewriteTicketPage(benchmark::State& state) {
    std::string page;
    for (auto _ : state) {
        page.clear();
        for (int i = 0; i < 100; ++i) {
            if (i) page += ',';
            benchmark::DoNotOptimize(qel::core::json::rewrite_json(ticket_row, page));
        }
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 100 * ticket_row.size()));
}
BENCHMARK(RewriteTicketPage);

}  // namespace

BENCHMARK_MAIN();
