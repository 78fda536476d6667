// The TLS material reader of start-up: the certificate chain, private key and
// client CA files (PEM blocks in any text around them), built into the server's
// TLS configuration or refused with one of its seven messages. The input is the
// three files' bytes joined by NUL bytes (which no PEM text holds); each run
// hands them to the reader as files, as start-up does.
//
// Held to the order of the reader's steps, judged from the files' PEM markers
// alone: a configuration is built only from a certificate file with a
// CERTIFICATE block, a key file with a PKCS #1, PKCS #8 or SEC 1 key block and
// a CA file with a CERTIFICATE block; the steps after the key's (an empty CA
// bundle, the verifier, the pair) are reached only with a key block, and those
// after the CA's only with a CA certificate.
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

bool has_block(std::string_view file, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    return file.find(begin) != std::string_view::npos;
}

bool has_key_block(std::string_view file) {
    return has_block(file, "RSA PRIVATE KEY") || has_block(file, "PRIVATE KEY") || has_block(file, "EC PRIVATE KEY");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::array<MemoryFile, 3> files{};
    std::array<std::string_view, 3> parts;
    std::string_view rest = fuzz::text_of(data, size);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto nul = rest.find('\0');
        parts[i] = rest.substr(0, nul);
        files[i].hold(parts[i]);
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    }
    const bool certificate = has_block(parts[0], "CERTIFICATE");
    const bool key = has_key_block(parts[1]);
    const bool authority = has_block(parts[2], "CERTIFICATE");
    auto config = server::build_tls_config(files[0].path, files[1].path, files[2].path);
    if (config) {
        QEL_FUZZ_CHECK(config->ctx != nullptr);
        QEL_FUZZ_CHECK(certificate && key && authority);
        return 0;
    }
    const std::string_view error = config.error();
    if (error == server::tls_client_ca_empty) QEL_FUZZ_CHECK(key);
    if (error == server::tls_client_verifier_invalid || error == server::tls_pair_invalid)
        QEL_FUZZ_CHECK(key && authority);
    bool known = false;
    for (auto message : messages) known = known || config.error() == message;
    QEL_FUZZ_CHECK(known);
    // Every file was readable: no input may look like a missing one.
    QEL_FUZZ_CHECK(config.error() != server::tls_material_unreadable);
    return 0;
}
