#pragma once

#include <openssl/err.h>

#include <stdexcept>
#include <string>

namespace updater::test {

// Throws "<who>: <what>" followed by every error OpenSSL has queued.
[[noreturn]] inline void throw_openssl_failure(const std::string& who, const std::string& what) {
    std::string msg = who + ": " + what;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        msg += "; ";
        msg += buf;
    }
    throw std::runtime_error(msg);
}

} // namespace updater::test
