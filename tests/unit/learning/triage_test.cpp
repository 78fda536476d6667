// Deterministic triage over the compiled-in catalogue.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "learning/catalogue.hpp"
#include "learning/triage.hpp"

namespace {

using qel::learning::assemble_triage_result;
using qel::learning::compute_triage;
using qel::learning::match_catalogue_phrase;
using qel::learning::TriageResult;

std::vector<boost::json::value> findings_of(std::string_view json) {
    const auto parsed = boost::json::parse(json);
    return {parsed.as_array().begin(), parsed.as_array().end()};
}

struct TriageCase {
    const char* name;
    std::string subject;
    std::string body;
    const char* findings;  // JSON array
    const char* expected;  // the whole result, compact, keys in byte order
};

const TriageCase triage_cases[] = {
    {"smoke and swollen battery", "smoke", "battery is swollen", "[]",
     R"({"base_severity":"critical","escalations":["electrical-battery-safety","safety-escalation"],)"
     R"("evidence":[{"detail":"smoke","source":"text","tag":"electrical-battery-safety"},)"
     R"({"detail":"battery is swollen","source":"text","tag":"electrical-battery-safety"}],)"
     R"("llm_status":"disabled","needs_human":false,"severity":"critical","tags":["electrical-battery-safety"]})"},
    {"ransomware folded", "Ransomware", "files are encrypted", "[]",
     R"({"base_severity":"critical","escalations":["security-incident-escalation"],)"
     R"("evidence":[{"detail":"ransom","source":"text","tag":"ransomware"},)"
     R"({"detail":"files are encrypted","source":"text","tag":"ransomware"}],)"
     R"("llm_status":"disabled","needs_human":false,"severity":"critical","tags":["ransomware"]})"},
    {"not urgent is high", "Request", "not urgent", "[]",
     R"({"base_severity":"high","escalations":[],"evidence":[],"llm_status":"disabled",)"
     R"("needs_human":true,"severity":"high","tags":[]})"},
    {"nothing matches", "Hello", "Thanks for the help yesterday.", "[]",
     R"({"base_severity":"normal","escalations":[],"evidence":[],"llm_status":"disabled",)"
     R"("needs_human":true,"severity":"normal","tags":[]})"},
    {"empty ticket", "", "", "[]",
     R"({"base_severity":"normal","escalations":[],"evidence":[],"llm_status":"disabled",)"
     R"("needs_human":true,"severity":"normal","tags":[]})"},
    {"print and printer", "The printer", "", "[]",
     R"({"base_severity":"normal","escalations":[],)"
     R"("evidence":[{"detail":"print","source":"text","tag":"printer"},{"detail":"printer","source":"text","tag":"printer"}],)"
     R"("llm_status":"disabled","needs_human":false,"severity":"normal","tags":["printer"]})"},
    {"ticket creation example", "printer", "toner\npaper jam", "[]",
     R"({"base_severity":"normal","escalations":[],)"
     R"("evidence":[{"detail":"print","source":"text","tag":"printer"},{"detail":"printer","source":"text","tag":"printer"},)"
     R"({"detail":"toner","source":"text","tag":"printer"},{"detail":"paper jam","source":"text","tag":"printer"}],)"
     R"("llm_status":"disabled","needs_human":false,"severity":"normal","tags":["printer"]})"},
    {"critical cpu finding and windows patch", "Hello", "",
     R"([{"signal":"cpu_basis_points","severity":"critical","os_family":"windows"},)"
     R"({"signal":"patch_missing","severity":"low","os_family":"windows"}])",
     R"({"base_severity":"high","escalations":[],)"
     R"("evidence":[{"detail":"cpu","source":"finding","tag":"performance"},{"detail":"patch","source":"finding","tag":"windows-update"}],)"
     R"("llm_status":"disabled","needs_human":false,"severity":"high","tags":["performance","windows-update"]})"},
    {"patch without os_family matches no patch rule", "Hello", "",
     R"([{"signal":"patch_missing","severity":"high","os_family":null}])",
     R"({"base_severity":"normal","escalations":[],"evidence":[],"llm_status":"disabled",)"
     R"("needs_human":true,"severity":"normal","tags":[]})"},
    {"text hits before finding hits; repeated finding tags add evidence", "Disk full", "",
     R"([{"signal":"disk_free","severity":"high","os_family":"linux"},{"signal":"mem_used","severity":"low","os_family":null},)"
     R"({"signal":"disk_io","severity":"low","os_family":"linux"},{"signal":"service_failed","severity":"low","os_family":"linux"},)"
     R"({"signal":42,"severity":"critical"},"not an object",{"severity":"low"}])",
     R"({"base_severity":"high","escalations":[],)"
     R"("evidence":[{"detail":"disk full","source":"text","tag":"disk-space"},)"
     R"({"detail":"disk","source":"finding","tag":"disk-space"},{"detail":"mem","source":"finding","tag":"performance"},)"
     R"({"detail":"disk","source":"finding","tag":"disk-space"},{"detail":"service","source":"finding","tag":"linux-systemd"}],)"
     R"("llm_status":"disabled","needs_human":false,"severity":"high","tags":["disk-space","performance","linux-systemd"]})"},
    {"critical finding leaves a critical base critical", "Server down", "",
     R"([{"signal":"cpu","severity":"critical","os_family":null}])",
     R"({"base_severity":"critical","escalations":[],"evidence":[{"detail":"cpu","source":"finding","tag":"performance"}],)"
     R"("llm_status":"disabled","needs_human":false,"severity":"critical","tags":["performance"]})"},
    {"floor raises a low base", "Laptop was stolen", "no rush", "[]",
     R"({"base_severity":"low","escalations":["security-incident-escalation"],)"
     R"("evidence":[{"detail":"laptop was stolen","source":"text","tag":"lost-stolen-device"}],)"
     R"("llm_status":"disabled","needs_human":false,"severity":"high","tags":["lost-stolen-device"]})"},
    {"locked file name", "Every file ends in report.LOCKED now", "", "[]",
     R"({"base_severity":"normal","escalations":["security-incident-escalation"],)"
     R"("evidence":[{"detail":".locked","source":"text","tag":"ransomware"}],)"
     R"("llm_status":"disabled","needs_human":false,"severity":"critical","tags":["ransomware"]})"},
};

TEST(Triage, Examples) {
    for (const auto& c : triage_cases) {
        SCOPED_TRACE(c.name);
        const auto findings = findings_of(c.findings);
        const auto result = compute_triage(c.subject, c.body, findings);
        EXPECT_EQ(boost::json::serialize(result.json()), c.expected);
    }
}

TEST(Triage, DnsNeedsALeftBoundary) {
    struct Case {
        const char* body;
        bool dns;
    };
    const Case cases[] = {
        {"dns is broken", true},  // start of the body, after the separating space
        {"our dns broke", true},        {"(dns) broke", true},
        {"lookups via DNS fail", true}, {"dnsmasq died", true},  // no end-of-word test
        {"the pdns server", false},     {"the 2dns server", false},
        {"caf\u00E9dns", true},  // a non-ASCII byte counts as a boundary
        {"nothing here", false},
    };
    for (const auto& c : cases) {
        const auto tags = compute_triage("Hello", c.body, {}).tags().value();
        EXPECT_EQ(std::find(tags.begin(), tags.end(), "dns") != tags.end(), c.dns) << c.body;
    }
    // At the very start of the folded text.
    EXPECT_EQ(compute_triage("DNS", "", {}).tags().value(), std::vector<std::string>{"dns"});
}

TEST(Triage, MatchCataloguePhrase) {
    struct Case {
        std::string text;
        std::string phrase;
        bool match;
    };
    const Case cases[] = {
        {"print", "print", true},
        {"printer", "print", true},
        {"reprint", "print", false},
        {"reprint print", "print", true},
        {"re-print", "print", true},
        {"2print", "print", false},
        {"\xC3\xA9print", "print", true},
        {"file.locked", ".locked", true},
        {"filelocked", ".locked", false},
        {".locked", ".locked", true},
        {"xdns", "dns", false},
        {"xdnsdns", "dns", false},  // the second occurrence follows a letter too
        {"xdns dns", "dns", true},
        {"", "dns", false},
        {"dn", "dns", false},
        // Occurrences do not overlap: the one at 3 starts inside the one at 1.
        {"xa a a", "a a", false},
        {"x a a", "a a", true},
        {"aa", "a", true},
        {"ba", "a", false},
        {"100% cpu", "100% cpu", true},
        {"x100% cpu", "100% cpu", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_catalogue_phrase(c.text, c.phrase), c.match) << c.text << " / " << c.phrase;
}

// A byte-by-byte restatement of the matching rule.
bool reference_match(std::string_view text, std::string_view phrase) {
    const auto alnum = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
    std::size_t from = 0;
    while (from + phrase.size() <= text.size()) {
        std::size_t p = from;
        while (p + phrase.size() <= text.size() && text.compare(p, phrase.size(), phrase) != 0) ++p;
        if (p + phrase.size() > text.size()) return false;
        if (p == 0 || !alnum(phrase[0]) || !alnum(text[p - 1])) return true;
        from = p + phrase.size();
    }
    return false;
}

TEST(Triage, MatchAgreesWithReferenceOnRandomTexts) {
    std::mt19937 rng(20260927);
    const std::string alphabet = "ab a.1-";
    for (int i = 0; i < 20000; ++i) {
        std::string text(rng() % 12, ' '), phrase(1 + rng() % 3, ' ');
        for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
        for (auto& ch : phrase) ch = alphabet[rng() % alphabet.size()];
        ASSERT_EQ(match_catalogue_phrase(text, phrase), reference_match(text, phrase)) << text << " / " << phrase;
    }
}

// Triage rules phrases out by the byte pairs of the text before it searches:
// every phrase of the catalogue, alone or amid other words, is still found.
TEST(Triage, EveryCataloguePhraseIsFoundAloneAndAmidWords) {
    const auto& catalogue = qel::learning::load_embedded_catalogue();
    const auto evidence_of = [](const TriageResult& result) { return boost::json::serialize(result.json()); };
    std::size_t phrases = 0;
    for (const auto& rule : catalogue.tag_rules()) {
        for (const auto phrase : rule.phrases) {
            ++phrases;
            const std::string detail = R"("detail":)" + boost::json::serialize(boost::json::string(phrase));
            for (const std::string& body : {std::string(phrase), "printer and " + std::string(phrase) + " since monday",
                                            "x " + std::string(phrase)}) {
                EXPECT_NE(evidence_of(compute_triage("Hello", body, {})).find(detail), std::string::npos)
                    << rule.tag << " / " << body;
            }
        }
    }
    for (const auto& rule : catalogue.severity_rules()) {
        for (const auto phrase : rule.phrases) {
            ++phrases;
            const auto result = compute_triage("Hello", "see " + std::string(phrase) + " here", {});
            EXPECT_NE(evidence_of(result).find(R"("base_severity":")"), std::string::npos);
            EXPECT_NE(result.json().at("base_severity").as_string(), "normal") << rule.level << " / " << phrase;
        }
    }
    EXPECT_GT(phrases, 10u);
}

TEST(Triage, RankSeverity) {
    using qel::learning::rank_severity;
    EXPECT_EQ(rank_severity("low"), 0);
    EXPECT_EQ(rank_severity("normal"), 1);
    EXPECT_EQ(rank_severity("high"), 2);
    EXPECT_EQ(rank_severity("critical"), 3);
    EXPECT_EQ(rank_severity("Critical"), 1);
    EXPECT_EQ(rank_severity(""), 1);
    EXPECT_EQ(rank_severity("urgent"), 1);
    EXPECT_EQ(qel::learning::severity_text(qel::learning::TicketSeverity::high), "high");
    EXPECT_EQ(qel::learning::parse_severity("low"), qel::learning::TicketSeverity::low);
    EXPECT_EQ(qel::learning::parse_severity("LOW"), std::nullopt);
}

TEST(Triage, AssembleTriageResult) {
    using V = std::vector<std::string>;
    struct Case {
        V tags;
        const char* base;
        const char* severity;
        V escalations;
    };
    const Case cases[] = {
        {{}, "normal", "normal", {}},
        {{"printer"}, "low", "low", {}},
        {{"printer"}, "bogus", "bogus", {}},  // stored as passed, ranked like normal
        {{"ransomware"}, "bogus", "critical", {"security-incident-escalation"}},
        {{"malware-triage"}, "critical", "critical", {"security-incident-escalation"}},
        {{"malware-triage", "ransomware"}, "low", "critical", {"security-incident-escalation"}},
        {{"electrical-battery-safety"}, "low", "critical", {"electrical-battery-safety", "safety-escalation"}},
        {{"number-porting-emergency-calling"}, "normal", "high", {"carrier-emergency-escalation", "safety-escalation"}},
        {{"dns", "printer"}, "normal", "normal", {}},
        {{"bitlocker-recovery", "router-modem-wan"},
         "normal",
         "normal",
         {"carrier-emergency-escalation", "data-loss-escalation", "safety-escalation"}},
    };
    for (const auto& c : cases) {
        const auto result = assemble_triage_result(c.tags, c.base, boost::json::array{});
        const auto& o = result.json().as_object();
        EXPECT_EQ(o.at("base_severity"), c.base);
        EXPECT_EQ(o.at("severity"), c.severity) << c.base;
        EXPECT_EQ(o.at("needs_human"), c.tags.empty());
        EXPECT_EQ(result.tags().value(), c.tags);
        V escalations;
        for (const auto& e : o.at("escalations").as_array()) escalations.emplace_back(e.as_string());
        EXPECT_EQ(escalations, c.escalations);
        EXPECT_EQ(o.at("llm_status"), "disabled");
    }
}

TEST(TriageResultJson, RoundTripAndReaders) {
    const auto computed = compute_triage("Ransomware", "files are encrypted", {});
    const auto text = boost::json::serialize(computed.json());
    TriageResult stored(boost::json::parse(text));
    EXPECT_EQ(stored, computed);
    EXPECT_EQ(stored.tags(), std::optional<std::vector<std::string>>(std::vector<std::string>{"ransomware"}));
    EXPECT_EQ(stored.severity(), "critical");
    EXPECT_FALSE(stored.needs_human());
    EXPECT_TRUE(stored.has_escalations());
    EXPECT_FALSE(stored.catalogue_review_required());

    stored.set_catalogue_review_required(true);
    EXPECT_TRUE(stored.catalogue_review_required());
    std::vector<std::string> keys;
    for (const auto& [k, _] : stored.json().as_object()) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"base_severity", "catalogue_review_required", "escalations", "evidence",
                                              "llm_status", "needs_human", "severity", "tags"}));
    stored.set_catalogue_review_required(false);
    EXPECT_FALSE(stored.catalogue_review_required());
    EXPECT_EQ(stored.json().as_object().size(), 8u);

    // Values read back from storage may be anything; the readers never throw.
    for (const char* odd : {"null", "[]", "\"x\"", R"({"tags":["a",1]})", R"({"tags":"a","needs_human":"true"})"}) {
        TriageResult r(boost::json::parse(odd));
        EXPECT_FALSE(r.tags().has_value()) << odd;
        EXPECT_FALSE(r.needs_human());
        EXPECT_FALSE(r.severity().has_value());
        r.set_catalogue_review_required(true);  // only objects take members
    }
    TriageResult reviewed(boost::json::parse(R"({"severity":"low","severity_overridden":true,"tags":[]})"));
    reviewed.set_catalogue_review_required(true);
    EXPECT_EQ(boost::json::serialize(reviewed.json()),
              R"({"catalogue_review_required":true,"severity":"low","severity_overridden":true,"tags":[]})");
}

}  // namespace
