// The router-wide layers: no-store on every answer, admission on a fixed number
// of process-wide permits, and a deadline on every admitted request.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>

#include "core/http.hpp"

namespace qel::core {

inline constexpr std::size_t admission_permits = 64;
inline constexpr std::chrono::milliseconds request_deadline{15'000};

// One admission permit; given back when destroyed (the response was produced, or
// the request was abandoned and its coroutine destroyed).
class AdmissionPermit {
public:
    AdmissionPermit(AdmissionPermit&& other) noexcept;
    AdmissionPermit& operator=(AdmissionPermit&&) = delete;
    ~AdmissionPermit();

private:
    friend std::optional<AdmissionPermit> try_admit();
    AdmissionPermit() = default;
    bool held_ = true;
};

// Takes a permit without ever waiting; nothing when all are taken.
std::optional<AdmissionPermit> try_admit();
std::size_t free_admission_permits();

// 429 {"error":"admission_capacity"} with retry-after 1.
Response admission_refusal();
// 504 {"error":"request_timeout"}.
Response deadline_answer();
// The one cache-control value every answer carries.
void set_no_store(Response& response);

// Runs `inner` until it answers or `deadline` passes. When the deadline wins,
// the inner work is cancelled (its pending operations see the cancellation and a
// database transaction it holds is dropped) and the 504 answer is returned.
Task<Response> within_deadline(Task<Response> inner, std::chrono::milliseconds deadline);

}  // namespace qel::core
