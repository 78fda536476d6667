// The TLS material reader of start-up: the certificate chain, private key and
// client CA files (PEM blocks in any text around them), built into the server's
// TLS configuration or refused with one of its seven messages. The input is the
// three files' bytes joined by NUL bytes (which no PEM text holds); each run
// hands them to the reader as files, as start-up does.
#include <unistd.h>
#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/tls_config.hpp"
#include "support/check.hpp"

namespace {

using namespace qel;

// One in-memory file per part, opened by its /proc path as start-up opens paths.
struct MemoryFile {
    int fd = ::memfd_create("qel-fuzz-tls", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    void hold(std::string_view bytes) const {
        QEL_FUZZ_CHECK(fd >= 0 && ::ftruncate(fd, 0) == 0);
        QEL_FUZZ_CHECK(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    }
};

constexpr std::array<std::string_view, 7> messages{
    server::tls_material_unreadable, server::tls_certificate_invalid, server::tls_key_invalid,
    server::tls_client_ca_invalid,   server::tls_client_ca_empty,     server::tls_client_verifier_invalid,
    server::tls_pair_invalid,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::array<MemoryFile, 3> files{};
    std::string_view rest = fuzz::text_of(data, size);
    for (const MemoryFile& file : files) {
        const auto nul = rest.find('\0');
        file.hold(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    }
    auto config = server::build_tls_config(files[0].path, files[1].path, files[2].path);
    if (config) {
        QEL_FUZZ_CHECK(config->ctx != nullptr);
        return 0;
    }
    bool known = false;
    for (auto message : messages) known = known || config.error() == message;
    QEL_FUZZ_CHECK(known);
    // Every file was readable: no input may look like a missing one.
    QEL_FUZZ_CHECK(config.error() != server::tls_material_unreadable);
    return 0;
}
