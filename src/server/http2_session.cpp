#include "server/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/layers.hpp"

namespace qel::server::http2 {
namespace asio = boost::asio;

namespace {

// An event on the strand: `notify` wakes the one waiter, or the next one.
void wake(asio::steady_timer& event) { event.cancel(); }

Task<void> wait_on(asio::steady_timer& event) {
    event.expires_at(asio::steady_timer::time_point::max());
    co_await event.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

class StreamBody;

struct Stream {
    Stream(Session& session, std::int32_t id, asio::any_io_executor ex) : session(session), id(id), body_event(ex) {}

    Session& session;
    std::int32_t id;
    core::Request request;
    std::unique_ptr<StreamBody> body_source;

    // Request body as it arrives; handed over (and its flow-control window
    // reopened) only while a handler reads it.
    std::string body;
    bool body_done = false;  // END_STREAM received
    bool reading = false;
    bool over_limit = false;  // the reader stopped at the limit: further bytes are dropped
    bool closed = false;      // nghttp2 has closed the stream
    asio::steady_timer body_event;

    // The route's limit: how much of the body may wait for the stream's end.
    std::size_t body_limit = 0;

    asio::cancellation_signal cancel;
    // Taken when its head came, and its deadline runs from there; given back
    // once its answer exists, when it is reset, or when the connection ends.
    std::optional<core::AdmissionPermit> permit;
    std::chrono::steady_clock::time_point started;
    bool timed_out = false;  // its time ran out: cancelled, answered 504
    bool responded = false;
    std::string response_body;
    std::size_t response_sent = 0;
};

namespace {

// The body length the request declares, when it declares one.
std::optional<std::uint64_t> declared_length(const core::Request& request) {
    const auto value = request.header("content-length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
    return n;
}

}  // namespace

class StreamBody final : public core::BodySource {
public:
    explicit StreamBody(Stream& stream) : s_(stream) {}

    Task<core::BodyRead> read_all(std::size_t limit) override {
        using Outcome = core::BodyRead::Outcome;
        s_.reading = true;
        consume(s_.body.size());
        // As over HTTP/1.1, a declared length past the limit is refused before any byte of it.
        const auto declared = declared_length(s_.request);
        for (;;) {
            if (s_.body.size() > limit || (declared && *declared > limit)) {
                s_.over_limit = true;
                s_.body.clear();
                co_return core::BodyRead{Outcome::too_large, {}, {}};
            }
            if (s_.body_done) co_return core::BodyRead{Outcome::complete, std::move(s_.body), {}};
            if (s_.closed) co_return core::BodyRead{Outcome::failed, {}, "stream closed before the end of the body"};
            co_await wait_on(s_.body_event);
        }
    }

    void consume(std::size_t n) {
        if (n == 0 || s_.closed) return;
        nghttp2_session_consume_stream(s_.session.raw(), s_.id, n);
        s_.session.notify_output();
    }

private:
    Stream& s_;
};

namespace {

Session& session_of(void* user_data) { return *static_cast<Session*>(user_data); }

int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    if (hd->type != NGHTTP2_HEADERS || session_of(user_data).accepts_headers_on(hd->stream_id)) return 0;
    return NGHTTP2_ERR_CALLBACK_FAILURE;  // a connection error (PROTOCOL_ERROR)
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        session_of(user_data).open_stream(frame->hd.stream_id);
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = session_of(user_data).find(frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
        stream->request.method = std::move(v);
    else if (n == ":path")
        stream->request.target = std::move(v);
    else if (!n.starts_with(':'))
        stream->request.headers.push_back({std::string(n), std::move(v)});
    return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Session& session = session_of(user_data);
    auto stream = session.find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        stream->body_done = true;
        wake(stream->body_event);
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        session.request_received(stream);
    else if (stream->body_done)
        session.body_arrived(stream);
    return 0;
}

int on_data_chunk(nghttp2_session* raw, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                  void* user_data) {
    // The connection window reopens at once, so a stream whose body is not
    // (yet) read holds back only itself.
    nghttp2_session_consume_connection(raw, len);
    Session& session = session_of(user_data);
    session.notify_output();
    auto stream = session.find(id);
    if (!stream) return 0;
    if (stream->over_limit) {  // nobody reads these: drop them
        nghttp2_session_consume_stream(raw, id, len);
        return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), len);
    if (stream->reading) stream->body_source->consume(len);
    wake(stream->body_event);
    session.body_arrived(stream);
    return 0;
}

// The rest of an unread request body that is small enough to take and drop
// rather than reset the stream for.
constexpr std::uint64_t drained_body_limit = 65'535;

// Whether a request must be dispatched before its stream has ended: when the
// client cannot send the rest of its body unless the handler reads it (a body
// past the stream's window, which reopens only as the handler reads), or when
// its answer does not wait for the body (a declared length, or a body already
// received, past the route's limit is refused at once).
bool needs_handler_now(const Stream& stream, std::size_t window) {
    const auto declared = declared_length(stream.request);
    if (declared && (*declared > stream.body_limit || *declared > window)) return true;
    return stream.body.size() > stream.body_limit || stream.body.size() >= window;
}

int on_frame_send(nghttp2_session* raw, const nghttp2_frame* frame, void* user_data) {
    // The response is complete while the client is still sending a body that
    // nobody reads. A short one is taken and dropped, so the stream ends as
    // usual (some clients report a reset that comes while they still send as a
    // failure); a long or undeclared one is stopped without error.
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = session_of(user_data).find(frame->hd.stream_id);
    if (!stream || stream->body_done) return 0;
    const auto length = declared_length(stream->request);
    if (length && *length <= drained_body_limit) {
        stream->over_limit = true;  // dropped from now on, and the window reopened for it
        if (!stream->body.empty() && !stream->reading)
            nghttp2_session_consume_stream(raw, stream->id, stream->body.size());
        stream->body.clear();
        session_of(user_data).notify_output();
        return 0;
    }
    nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    session_of(user_data).close_stream(id);
    return 0;
}

ssize_t read_response(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags,
                      nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, stream.response_body.size() - stream.response_sent);
    std::memcpy(buf, stream.response_body.data() + stream.response_sent, n);
    stream.response_sent += n;
    if (stream.response_sent == stream.response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

nghttp2_session* new_session(Session* self) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new2(&session, callbacks, self, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    return session;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Session::Session(asio::any_io_executor strand, std::shared_ptr<const core::Router> router,
                 std::optional<core::PeerCertificate> peer)
    : strand_(strand),
      router_(std::move(router)),
      peer_(std::move(peer)),
      session_(new_session(this)),
      output_event_(strand),
      idle_event_(strand),
      deadline_timer_(strand) {}

Session::~Session() { nghttp2_session_del(session_); }

void Session::start() {
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    notify_output();
}

void Session::hold_output(bool held) {
    if (held == output_held_) return;
    output_held_ = held;
    if (!held && output_pending_) wake(output_event_);  // what was queued meanwhile goes out
}

bool Session::receive(std::span<const char> bytes) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    notify_output();
    // A stream the bytes reset, or one an error among them closes, gets no refusal.
    if (rv >= 0)
        for (const auto& stream : refused_)
            if (!stream->closed) submit_response(*stream, core::Router::refusal_response());
    refused_.clear();
    if (rv >= 0) return true;
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    return false;
}

std::string Session::take_output() {
    std::string out;
    for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= 65536) break;
    }
    return out;
}

bool Session::wants_io() const {
    return output_pending_ || nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
}

void Session::notify_output() {
    output_pending_ = true;
    wake(output_event_);
}

Task<void> Session::output_ready() {
    while (output_held_ || !output_pending_) co_await wait_on(output_event_);
    output_pending_ = false;
}

void Session::go_away() {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    notify_output();
}

std::shared_ptr<Stream> Session::find(std::int32_t id) const {
    auto it = open_.find(id);
    return it == open_.end() ? nullptr : it->second;
}

void Session::open_stream(std::int32_t id) {
    auto stream = std::make_shared<Stream>(*this, id, strand_);
    stream->body_source = std::make_unique<StreamBody>(*stream);
    stream->request.peer = peer_;
    open_.emplace(id, std::move(stream));
}

bool Session::accepts_headers_on(std::int32_t id) {
    constexpr std::size_t skipped_kept = 8;
    if (id <= 0 || id % 2 == 0) return true;  // not a client's stream: nghttp2 judges it
    if (id > highest_id_) {
        if (id > highest_id_ + 2) {
            skipped_.emplace_back(highest_id_ + 2, id - 2);
            if (skipped_.size() > skipped_kept) skipped_.erase(skipped_.begin());
        }
        highest_id_ = id;
        return true;
    }
    return std::ranges::none_of(skipped_, [id](const auto& run) { return id >= run.first && id <= run.second; });
}

void Session::request_received(const std::shared_ptr<Stream>& stream) {
    auto permit = core::try_admit();
    if (!permit) {
        refused_.push_back(stream);
        return;
    }
    stream->permit.emplace(std::move(*permit));
    stream->started = std::chrono::steady_clock::now();
    if (stream->body_done) {
        start_stream(stream);
        return;
    }
    // A body follows (perhaps an empty one): the handler reads it as it comes.
    stream->request.body = stream->body_source.get();
    stream->body_limit = router_->body_limit(stream->request);
    waiting_.insert(stream);
    if (!deadline_armed_) arm_deadline(stream->started + router_->deadline());
    body_arrived(stream);
}

void Session::body_arrived(const std::shared_ptr<Stream>& stream) {
    auto it = waiting_.find(stream);
    if (it == waiting_.end()) return;
    const std::size_t window = nghttp2_session_get_local_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
    if (!stream->body_done && !needs_handler_now(*stream, window)) return;
    waiting_.erase(it);
    start_stream(stream);
}

void Session::start_stream(const std::shared_ptr<Stream>& stream) {
    working_.insert(stream);
    if (!deadline_armed_) arm_deadline(stream->started + router_->deadline());
    asio::co_spawn(
        strand_, run_stream(stream),
        asio::bind_cancellation_slot(stream->cancel.slot(), [self = shared_from_this(), stream](std::exception_ptr) {
            self->stream_task_ended(stream);
        }));
}

Task<void> Session::run_stream(std::shared_ptr<Stream> stream) {
    try {
        core::Response response = co_await router_->handle_admitted(stream->request);
        if (stream->timed_out) response = core::Router::deadline_response();  // the time ran out first
        if (!stream->closed) submit_response(*stream, std::move(response));
    } catch (const std::exception&) {
        if (!stream->timed_out) throw;  // reset: the client left, or the connection is abandoned
        if (!stream->closed) submit_response(*stream, core::Router::deadline_response());
    }
}

// One timer for the deadlines of every stream received: set for the oldest, and
// when it falls due, for the oldest still waiting or working. A stream that
// starts while it is set costs no timer operation. A request still waiting for
// its body when its time runs out is answered 504 without being dispatched.
void Session::arm_deadline(std::chrono::steady_clock::time_point at) {
    deadline_armed_ = true;
    deadline_timer_.expires_at(at);
    deadline_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || ec) return;
        self->deadline_armed_ = false;
        const auto now = std::chrono::steady_clock::now();
        const auto limit = self->router_->deadline();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& stream : std::vector(self->waiting_.begin(), self->waiting_.end())) {
            if (now - stream->started >= limit) {
                self->waiting_.erase(stream);
                stream->timed_out = true;
                self->submit_response(*stream, core::Router::deadline_response());
            } else if (!next || stream->started + limit < *next) {
                next = stream->started + limit;
            }
        }
        for (const auto& stream : std::vector(self->working_.begin(), self->working_.end())) {
            if (stream->timed_out) continue;
            if (now - stream->started >= limit) {
                stream->timed_out = true;
                stream->cancel.emit(asio::cancellation_type::terminal);
            } else if (!next || stream->started + limit < *next) {
                next = stream->started + limit;
            }
        }
        if (next) self->arm_deadline(*next);
    });
}

void Session::stream_task_ended(const std::shared_ptr<Stream>& stream) {
    working_.erase(stream);
    stream->permit.reset();
    if (!stream->closed && !stream->responded) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        notify_output();
    }
    if (working_.empty()) wake(idle_event_);
}

void Session::close_stream(std::int32_t id) {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    auto stream = it->second;
    open_.erase(it);
    waiting_.erase(stream);
    stream->closed = true;
    wake(stream->body_event);
    // A stream reset by the client abandons its request and its admission permit.
    stream->permit.reset();
    if (working_.contains(stream)) stream->cancel.emit(asio::cancellation_type::terminal);
}

void Session::submit_response(Stream& stream, core::Response response) {
    std::string status = std::to_string(response.status);
    std::string length = std::to_string(response.body.size());
    std::vector<nghttp2_nv> headers;
    headers.reserve(response.headers.size() + 2);
    headers.push_back(header(":status", status));
    for (const auto& h : response.headers) headers.push_back(header(h.name, h.value));
    headers.push_back(header("content-length", length));

    // HEAD gets the headers of the GET, content-length included, and no body.
    bool with_body = stream.request.method != "HEAD" && !response.body.empty();
    nghttp2_data_provider provider{};
    if (with_body) {
        stream.response_body = std::move(response.body);
        provider.source.ptr = &stream;
        provider.read_callback = read_response;
    }
    stream.responded = true;
    stream.permit.reset();  // the answer exists; writing it needs no permit
    nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(), with_body ? &provider : nullptr);
    notify_output();
}

Task<void> Session::abandon_streams() {
    deadline_timer_.cancel();
    waiting_.clear();
    for (const auto& [id, stream] : open_) stream->permit.reset();
    auto working = working_;
    for (const auto& stream : working) stream->cancel.emit(asio::cancellation_type::terminal);
    while (!working_.empty()) co_await wait_on(idle_event_);
}

}  // namespace qel::server::http2
