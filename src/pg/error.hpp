// Database errors: the SQLSTATE is what callers judge by; the message is for
// diagnostics only and is never shown to a client.
#pragma once
#include <string>

#include "core/expected.hpp"

namespace qel::pg {

struct Error {
    enum class Kind {
        server,      // the server refused the statement: see `sqlstate`
        connection,  // the connection failed or was lost (or could not be opened)
        timeout,     // no pooled connection within the acquire time-out
        cancelled,   // the awaiting operation was cancelled
        decode,      // a result value is NULL, of another type or malformed
        usage,       // misuse: a finished transaction, an unexpected result shape
    };
    Kind kind = Kind::server;
    std::string sqlstate;  // five characters when the server reported one, else empty
    std::string message;

    static Error server(std::string sqlstate, std::string message) {
        return {Kind::server, std::move(sqlstate), std::move(message)};
    }
    static Error of(Kind kind, std::string message) { return {kind, {}, std::move(message)}; }
};

template <class T>
using Expected = qel::Expected<T, Error>;

}  // namespace qel::pg
