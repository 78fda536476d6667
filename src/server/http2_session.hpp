// One HTTP/2 connection's protocol state, driven by nghttp2: bytes in, bytes
// out, one coroutine per request stream. Everything here runs on the
// connection's strand; the I/O pump for a given stream type is in http2.hpp.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/router.hpp"

struct nghttp2_session;

namespace qel::server::http2 {

inline constexpr std::uint32_t max_concurrent_streams = 100;

struct Stream;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(boost::asio::any_io_executor strand, std::shared_ptr<const core::Router> router,
            std::optional<core::PeerCertificate> peer);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends the server's SETTINGS; call once before anything else.
    void start();
    // Feeds bytes read from the client; false once the connection is beyond use
    // (a GOAWAY is then queued and the pump only flushes).
    bool receive(std::span<const char> bytes);
    // While held, nothing is taken for sending: the reader holds the output
    // while more bytes of the client's flight are already there to be fed, so
    // that a frame later in the flight (a reset, a protocol error) is judged
    // before an answer it makes wrong goes out.
    void hold_output(bool held);
    bool output_held() const { return output_held_; }
    // Everything nghttp2 wants to send now (empty when nothing).
    std::string take_output();
    // False once the connection has nothing left to read or write.
    bool wants_io() const;
    // Completes when new output may be ready (and is not held).
    Task<void> output_ready();
    // Graceful shutdown: no new streams; open ones finish.
    void go_away();
    // The connection is gone: cancels every stream still working, and completes
    // when all have ended.
    Task<void> abandon_streams();

    // Used by the streams and by nghttp2's callbacks.
    nghttp2_session* raw() const { return session_; }
    void notify_output();
    std::shared_ptr<Stream> find(std::int32_t id) const;
    void open_stream(std::int32_t id);
    // Whether the client may send HEADERS on stream `id` now: not on one it
    // skipped (RFC 9113, 5.1.1: stream ids only grow), which nghttp2 would
    // ignore without a word.
    bool accepts_headers_on(std::int32_t id);
    // The request's head is complete: it takes its admission permit now, as an
    // HTTP/1.1 request does, and its deadline runs from here. It is refused
    // with 429 when no permit is free; otherwise it is dispatched once its
    // stream has ended, or earlier when its body cannot wait for that (see
    // `body_arrived`).
    void request_received(const std::shared_ptr<Stream>& stream);
    // More of a request's body, or its end, arrived.
    void body_arrived(const std::shared_ptr<Stream>& stream);
    void close_stream(std::int32_t id);
    void submit_response(Stream& stream, core::Response response);

private:
    void start_stream(const std::shared_ptr<Stream>& stream);
    Task<void> run_stream(std::shared_ptr<Stream> stream);
    void arm_deadline(std::chrono::steady_clock::time_point at);
    void stream_task_ended(const std::shared_ptr<Stream>& stream);

    boost::asio::any_io_executor strand_;
    std::shared_ptr<const core::Router> router_;
    std::optional<core::PeerCertificate> peer_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> open_;  // as nghttp2 sees them
    std::int32_t highest_id_ = -1;                          // the client's highest stream id so far
    // The latest runs of ids the client skipped, inclusive (a few are kept).
    std::vector<std::pair<std::int32_t, std::int32_t>> skipped_;
    // Refused for want of a permit while bytes were fed: answered once all of
    // them are, so that a protocol error later among them comes first.
    std::vector<std::shared_ptr<Stream>> refused_;
    std::set<std::shared_ptr<Stream>> waiting_;  // received, not yet dispatched
    std::set<std::shared_ptr<Stream>> working_;  // streams whose task runs
    boost::asio::steady_timer output_event_;
    bool output_pending_ = false;
    bool output_held_ = false;
    boost::asio::steady_timer idle_event_;
    boost::asio::steady_timer deadline_timer_;  // the deadlines of the waiting and working streams
    bool deadline_armed_ = false;
};

}  // namespace qel::server::http2
