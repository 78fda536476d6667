// Triage of a ticket with the largest body ticket creation accepts (16 KiB),
// and of an ordinary short one.
#include <benchmark/benchmark.h>

#include <string>

#include "learning/case_folding.hpp"
#include "learning/catalogue.hpp"
#include "learning/triage.hpp"

namespace {

constexpr std::size_t body_size = 16 * 1024;

std::string repeat_to_size(std::string_view unit) {
    std::string out;
    while (out.size() < body_size) out.append(unit);
    out.resize(body_size);
    return out;
}

// Ordinary support prose with a few hits, mixed case and some non-ASCII.
const std::string prose = repeat_to_size(
    "Since Monday the Printer on the second floor shows a paper jam and my Laptop is very slow. "
    "Outlook keeps asking for the password, the VPN drops every few minutes and Stra\u00DFe office "
    "Wi-Fi is unstable. Could someone have a look when you get a chance? Thanks, Zo\u00EB. ");
// Many near-misses: words that start like phrases but sit inside longer words.
const std::string adversarial = repeat_to_size("sssssprinprinprintxdnsxsmokxransomxbackuxmalwarx ");
// Non-ASCII throughout: every character goes through the table lookups.
const std::string non_ascii = repeat_to_size("\u0394\u0399\u0391\u039A\u039F\u03A0\u0397 \u00DF\uFB01 \u13A0\u13A1 ");

// The ticket bench/compare creates.
const std::string short_ticket =
    "Since Monday the printer shows a paper jam and my laptop is very slow. Could someone have a look?";

void triage_body(benchmark::State& state, const std::string& body) {
    qel::learning::load_embedded_catalogue();
    for (auto _ : state) {
        auto result = qel::learning::compute_triage("Several problems", body, {});
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void fold_body(benchmark::State& state, const std::string& body) {
    qel::learning::load_embedded_catalogue();
    for (auto _ : state) benchmark::DoNotOptimize(qel::learning::fold_text(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK_CAPTURE(triage_body, short_ticket, short_ticket);
BENCHMARK_CAPTURE(triage_body, prose, prose);
BENCHMARK_CAPTURE(triage_body, adversarial, adversarial);
BENCHMARK_CAPTURE(triage_body, non_ascii, non_ascii);
BENCHMARK_CAPTURE(fold_body, prose, prose);
BENCHMARK_CAPTURE(fold_body, non_ascii, non_ascii);

}  // namespace
