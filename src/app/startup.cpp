// Start-up in order: environment, database, job key, role check, TLS, listener,
// then serving.
#include "app/startup.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <memory>

#include "app/routes.hpp"
#include "core/app_state.hpp"
#include "pg/pool.hpp"
#include "server/serve.hpp"
#include "server/shutdown.hpp"
#include "signing/job_key.hpp"

namespace qel::app {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view default_bind = "127.0.0.1:8788";

}  // namespace

Task<std::optional<std::string>> run_control_plane() {
    auto ex = co_await asio::this_coro::executor;

    if (auto environment = env_var("QEL_ENVIRONMENT"); environment && *environment == "production")
        co_return "production admission is closed: identity, CA lifecycle and external acceptance remain incomplete";

    auto bind = parse_bind_address(env_var("QEL_BIND").value_or(std::string(default_bind)));
    if (!bind) co_return "invalid QEL_BIND";
    if (!is_loopback_bind(*bind))
        co_return "engineering listener must bind to loopback; production admission is not complete";

    auto url = env_var("QEL_DATABASE_URL");
    if (!url) co_return "set QEL_DATABASE_URL for a restricted role";
    auto database = read_database_url(*url);
    if (!database) co_return database.error();
    // The client expands a service named in the URL only as it connects, from a
    // service file (PGSERVICEFILE, PGSYSCONFDIR, the home directory) that may
    // give the host, the address and the TLS mode the URL leaves out. The rule
    // below judges what the URL and the client's defaults say, so such a URL is
    // refused here, before any connection can send a password anywhere.
    if (database->names_service) co_return "QEL_DATABASE_URL must not name a service";
    if (!is_local_database_host(database->host) && database->sslmode != "verify-full")
        co_return "remote database requires sslmode=verify-full";

    auto pool = pg::Pool::create(ex, database->conninfo);
    {
        // The first connection, opened now within the acquire time-out, then returned.
        auto first = co_await pool->acquire();
        if (!first) co_return "database connection failed";
    }

    // Key loading never waits, so its 10-second limit cannot end it.
    auto key_hex = env_var("QEL_JOB_PUBLIC_KEY");
    auto kms_arn = env_var("QEL_KMS_JOB_KEY_ARN");
    auto job_key = signing::load_job_key(key_hex, kms_arn);
    if (!job_key) co_return job_key.error();

    if (auto refused = co_await check_database_role(*pool)) co_return refused;

    auto tls_cert = env_var("QEL_TLS_CERT");
    auto tls_key = env_var("QEL_TLS_KEY");
    auto client_ca = env_var("QEL_CLIENT_CA");
    const int tls_set = int(tls_cert.has_value()) + int(tls_key.has_value()) + int(client_ca.has_value());
    std::optional<server::TlsConfig> tls;
    if (tls_set == 3) {
        auto built = server::build_tls_config(*tls_cert, *tls_key, *client_ca);
        if (!built) co_return built.error();
        tls = std::move(built).value();
    }
    if (tls_set != 0 && tls_set != 3) co_return "TLS requires certificate, key and client CA together";

    // Opened, bound and put to listening by hand: the endpoint constructor of the
    // acceptor would set SO_REUSEADDR.
    tcp::acceptor listener(ex);
    boost::system::error_code ec;
    listener.open(bind->protocol(), ec);
    if (!ec) listener.bind(*bind, ec);
    if (!ec) listener.listen(tcp::acceptor::max_listen_connections, ec);  // SOMAXCONN: bursts wait, not fail
    if (ec) co_return "cannot bind listener";

    auto local = listener.local_endpoint(ec);
    if (ec) co_return "cannot read listener address";

    // Ctrl-C is caught from before the line that says the server listens, so a
    // supervisor that waits for the line and then stops the server always gets
    // a clean end (exit 0), never the default action's 130.
    auto shutdown = std::make_shared<server::ShutdownSignal>();
    auto interrupt = server::raise_on_interrupt(ex, shutdown);

    const std::string line = "Local engineering control plane listening on " + format_endpoint(local) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());

    core::AppState state{std::move(job_key).value(), pool};
    auto router = build_router(std::move(state));
    if (tls)
        co_return co_await server::serve_tls(std::move(listener), std::move(*tls), std::move(router),
                                             std::move(shutdown));
    co_return co_await server::serve_plain(std::move(listener), std::move(router), std::move(shutdown));
}

}  // namespace qel::app
