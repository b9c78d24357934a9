#pragma once

#include <string>
#include <vector>

namespace updater::test {

// A throwaway certificate authority made in memory (EC P-256 keys), plus a server certificate it
// signed for IP 127.0.0.1, DNS localhost and any `extra_dns_names`. Both are valid from one hour
// ago for one day. Every call to make() yields a new, unrelated CA.
struct TestCa {
    static TestCa make(const std::string& common_name = "Quorvel Test CA",
                       const std::vector<std::string>& extra_dns_names = {});

    std::string ca_cert_pem;
    std::string server_cert_pem;
    std::string server_key_pem; // PKCS#8, unencrypted

    // Writes ca_cert_pem to dir/name (both UTF-8) and returns the file's path. Throws on failure.
    std::string write_ca_file(const std::string& dir, const std::string& name = "test-ca.pem") const;
};

} // namespace updater::test
