#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// SHA-256 from the system's fast implementation: OpenSSL's libcrypto on Linux (the CPU's SHA
// instructions where it has them), CNG (BCrypt) on Windows. The updater hashes every byte it
// downloads, so a portable C version would be too slow.
namespace updater::engine {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything given since the start or the last finish; then starts over.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(const void* data, std::size_t size);
inline Sha256Digest sha256(std::string_view bytes) {
    return sha256(bytes.data(), bytes.size());
}

// As `openssl dgst -sha256 -binary | base64` prints it: 44 characters.
std::string digest_base64(const Sha256Digest& digest);

} // namespace updater::engine
