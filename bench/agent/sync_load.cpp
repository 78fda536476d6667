// Load client of POST /api/v1/agent/sync: one thread per agent, each with its
// own client certificate and Ed25519 key, a closed loop of keep-alive HTTPS
// requests (one at a time per agent). Every sync carries a heartbeat and four
// fresh findings and accepts jobs; the body is written directly in its RFC 8785
// form (members sorted, no white space) and signed with libsodium.
//
//   sync_load pubkey SEED_HEX
//       prints the Ed25519 public key (hex) of a 32-byte seed
//   sync_load confirm BASE_URL CA AGENTS_FILE
//       confirms every agent's binding; AGENTS_FILE lines: asset tenant seed cert key
//   sync_load run BASE_URL CA AGENTS_FILE SECONDS [WARMUP_SECONDS]
//       prints {"syncs":N,"seconds":S,"rps":R,"p50_ms":…,"p99_ms":…,"statuses":{…}}
//
// Built by bench/agent/sync.sh: g++ -O2 -std=c++20 sync_load.cpp -lcurl -lsodium -pthread
#include <sodium.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSyncTag[] = "qel-agent-sync";               // followed by its NUL
constexpr char kConfirmTag[] = "qel-agent-enroll-confirm";  // followed by its NUL

struct Agent {
    std::string asset, tenant, seed_hex, cert, key;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

std::string hex(const unsigned char* p, std::size_t n) {
    std::string out(n * 2, '0');
    sodium_bin2hex(out.data(), out.size() + 1, p, n);
    return out;
}

bool keys_from_seed(Agent& a) {
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::size_t len = 0;
    if (sodium_hex2bin(seed, sizeof seed, a.seed_hex.data(), a.seed_hex.size(), nullptr, &len, nullptr) != 0 ||
        len != sizeof seed)
        return false;
    return crypto_sign_seed_keypair(a.pk, a.sk, seed) == 0;
}

std::string envelope(const Agent& a, const char* tag, std::size_t tag_len, const std::string& canonical) {
    std::string message(tag, tag_len);
    message.push_back('\0');
    message += canonical;
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), a.sk);
    return "{\"body\":" + canonical + ",\"agent_signature_hex\":\"" + hex(sig, sizeof sig) + "\"}";
}

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One sync body in canonical form: four fresh findings, the heartbeat, accept_jobs true.
std::string sync_body(const Agent& a, std::uint64_t& next_event, unsigned cpu) {
    const std::int64_t now = unix_ms();
    std::string events = "[";
    for (int i = 0; i < 4; ++i) {
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(next_event++));
        if (i) events += ',';
        events += R"({"body":{"deviation":33.25,"expected":60,"reason":"CPU above 90% for 10 minutes",)"
                  R"("severity":"warn","signal":"cpu.sustained.)" +
                  std::to_string(i) + R"(","value":93.25},"captured_at_unix_ms":)" + std::to_string(now) +
                  R"(,"event_id":")" + a.asset + ":" + id + R"(","kind":"finding"})";
    }
    events += ']';
    return R"({"accept_jobs":true,"agent_version":"bench-agent/1.0","asset_id":")" + a.asset + R"(","events":)" +
           events +
           R"(,"heartbeat":{"agent_cpu_basis_points":40,"agent_rss_bytes":52428800,)"
           R"("disk_available_bytes":107374182400,"disk_total_bytes":512110190592,"host_cpu_basis_points":)" +
           std::to_string(cpu) +
           R"(,"memory_total_bytes":17179869184,"memory_used_bytes":4294967296,"recognizer_state_bytes":4096,)"
           R"("spool_depth":0,"uptime_seconds":3600},"protocol_version":1,"sent_at_unix_ms":)" +
           std::to_string(now) + "}";
}

std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

struct Client {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::string answer;

    Client(const std::string& url, const std::string& ca, const Agent& a) {
        curl = curl_easy_init();
        headers = curl_slist_append(headers, "content-type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLCERT, a.cert.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLKEY, a.key.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    }
    ~Client() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    long post(const std::string& body) {
        answer.clear();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        if (curl_easy_perform(curl) != CURLE_OK) return 0;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
};

std::vector<Agent> read_agents(const std::string& file) {
    std::vector<Agent> agents;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Agent a;
        if (!(fields >> a.asset >> a.tenant >> a.seed_hex >> a.cert >> a.key)) continue;
        if (!keys_from_seed(a)) {
            std::cerr << "bad seed for " << a.asset << "\n";
            std::exit(2);
        }
        agents.push_back(a);
    }
    return agents;
}

int confirm(const std::string& base, const std::string& ca, const std::string& file) {
    int failures = 0;
    for (const auto& a : read_agents(file)) {
        const std::string body = R"({"agent_public_key_hex":")" + hex(a.pk, sizeof a.pk) + R"(","asset_id":")" +
                                 a.asset + R"(","protocol_version":1,"tenant_id":")" + a.tenant + "\"}";
        Client client(base + "/api/v1/agent/enroll/confirm", ca, a);
        long status = client.post(envelope(a, kConfirmTag, sizeof kConfirmTag - 1, body));
        if (status != 200) {
            std::cerr << "confirm " << a.asset << ": " << status << " " << client.answer << "\n";
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

int run(const std::string& base, const std::string& ca, const std::string& file, double seconds, double warmup) {
    const auto agents = read_agents(file);
    std::atomic<bool> measuring{false}, stop{false};
    std::mutex lock;
    std::vector<double> latencies;
    std::map<long, std::uint64_t> statuses;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < agents.size(); ++t) {
        threads.emplace_back([&, t] {
            const Agent& a = agents[t];
            Client client(base + "/api/v1/agent/sync", ca, a);
            std::uint64_t next_event = static_cast<std::uint64_t>(unix_ms()) << 20;
            std::vector<double> mine;
            std::map<long, std::uint64_t> counts;
            unsigned cpu = 1000;
            while (!stop.load()) {
                const std::string request =
                    envelope(a, kSyncTag, sizeof kSyncTag - 1, sync_body(a, next_event, cpu = (cpu + 7) % 10000));
                const auto start = Clock::now();
                long status = client.post(request);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (measuring.load() && !stop.load()) {
                    mine.push_back(ms);
                    ++counts[status];
                }
            }
            std::lock_guard guard(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            for (auto [s, n] : counts) statuses[s] += n;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : threads) t.join();
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        if (latencies.empty()) return 0.0;
        return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    std::printf("{\"syncs\":%zu,\"seconds\":%.3f,\"rps\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"statuses\":{",
                latencies.size(), elapsed, latencies.size() / elapsed, pct(0.5), pct(0.99));
    bool first = true;
    for (auto [s, n] : statuses) {
        std::printf("%s\"%ld\":%llu", first ? "" : ",", s, static_cast<unsigned long long>(n));
        first = false;
    }
    std::printf("}}\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 2;
    curl_global_init(CURL_GLOBAL_ALL);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "pubkey") {
        Agent a;
        a.seed_hex = args[1];
        if (!keys_from_seed(a)) return 2;
        std::cout << hex(a.pk, sizeof a.pk) << "\n";
        return 0;
    }
    if (args.size() == 4 && args[0] == "confirm") return confirm(args[1], args[2], args[3]);
    if ((args.size() == 5 || args.size() == 6) && args[0] == "run")
        return run(args[1], args[2], args[3], std::stod(args[4]), args.size() == 6 ? std::stod(args[5]) : 2.0);
    std::cerr << "usage: sync_load pubkey SEED | confirm BASE CA AGENTS | run BASE CA AGENTS SECONDS [WARMUP]\n";
    return 2;
}
