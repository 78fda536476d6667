// Queues one job through enqueue_job, in process, with a signer that holds a
// test job key: the stand-in for the external signer, so the reference agent
// can receive and verify a job the queue itself made.
//
//   enqueue_job_tool DATABASE_URL OPERATOR_TOKEN ASSET IDEMPOTENCY_KEY VERB PAYLOAD_JSON TTL_MS JOB_KEY_SEED_HEX
//
// Authenticates the operator (jobs:write) as the route does, runs the queue
// with the pinned key derived from the seed, commits, and prints the status
// and the answer's JSON on one line.
#include <sodium.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <cstdio>
#include <iostream>
#include <string>

#include "auth/operator.hpp"
#include "core/hex.hpp"
#include "core/idempotency.hpp"
#include "jobs/job_queue.hpp"
#include "pg/pool.hpp"
#include "signing/job.hpp"
#include "support/runtime.hpp"

namespace {

using namespace qel;

struct Answer {
    int status = 0;
    std::string body;
};

Task<Answer> queue(core::AppState state, std::string token, std::string asset, std::string key, std::string verb,
                   std::string payload, std::int64_t ttl, std::array<std::uint8_t, 64> secret) {
    core::Request request;
    request.headers.push_back({"authorization", "Bearer " + token});
    request.headers.push_back({"idempotency-key", key});
    auto request_key = core::read_idempotency_key(request.headers);
    auto asset_id = core::parse_uuid(asset);
    if (!request_key || !asset_id) co_return Answer{400, ""};
    auto context = co_await auth::require_operator(state, request, "jobs:write");
    if (!context) co_return Answer{core::status_code(context.status()), ""};
    jobs::JobSigner signer = [secret](const core::JobPublicKey&, signing::SignedJob& job) -> signing::Check {
        auto message = signing::build_job_signing_message(job);
        if (!message) return unexpected(std::move(message).error());
        std::array<std::uint8_t, 64> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message->data()),
                             message->size(), secret.data());
        job.signature_hex = core::hex_lower(signature);
        return {};
    };
    jobs::Queue input{verb, boost::json::parse(payload), ttl};
    auto queuing = jobs::enqueue_job(*context, state.job_public_key, *asset_id, *request_key, std::move(input), signer);
    auto result = co_await std::move(queuing);
    if (!result) co_return Answer{core::status_code(result.status()), ""};
    auto committed = co_await context->commit();
    if (!committed) co_return Answer{503, ""};
    co_return Answer{200, boost::json::serialize(*result)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9 || sodium_init() < 0) {
        std::cerr << "usage: enqueue_job_tool DATABASE_URL TOKEN ASSET KEY VERB PAYLOAD TTL_MS SEED_HEX\n";
        return 2;
    }
    std::array<std::uint8_t, 32> seed{};
    const std::string seed_hex = argv[8];
    if (seed_hex.size() != 64 ||
        sodium_hex2bin(seed.data(), seed.size(), seed_hex.data(), seed_hex.size(), nullptr, nullptr, nullptr) != 0)
        return 2;
    core::JobPublicKey pinned;
    std::array<std::uint8_t, 64> secret{};
    crypto_sign_seed_keypair(pinned.bytes.data(), secret.data(), seed.data());

    test::Runtime rt{2};
    core::AppState state{pinned, pg::Pool::create(rt.executor(), argv[1])};
    Answer a = rt.run(queue(state, argv[2], argv[3], argv[4], argv[5], argv[6], std::stoll(argv[7]), secret));
    std::cout << a.status << ' ' << a.body << '\n';
    return a.status == 200 ? 0 : 1;
}
