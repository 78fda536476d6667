// Agent sync: an enrolled device reports its heartbeat and a batch of events in
// one signed request and collects the acknowledgements. All of it happens in
// one transaction under the device's lock: nothing of a refused sync is kept.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "agent_api/sync_request.hpp"
#include "auth/agent.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"

namespace qel::agent_api {

// POST /api/v1/agent/sync, after the agent gate: the proof over the signed
// body, the device lock, each event recorded once (repeats acknowledged,
// changed content 409), the heartbeat and its minute rollups under the
// 5-second rule, liveness and the `agent.sync` audit entry; job results move
// their jobs to a final status (and store security observations and
// inventories), overdue jobs expire, and when the agent accepts jobs its
// deliverable signed jobs are verified under the pinned key (`state`) and
// handed out. The answer is
// bounded by the protocol (64 events), so it skips the size guard.
Task<core::Outcome<endpoint::UnguardedJson>> sync_agent(auth::AgentPrincipal& agent, endpoint::State state,
                                                        endpoint::Body<SyncRequest> request);

// The answer's text: members in byte order of their names.
std::string sync_answer_text(const std::vector<std::string_view>& acknowledged,
                             const std::vector<std::string>& delivered_jobs);

}  // namespace qel::agent_api
