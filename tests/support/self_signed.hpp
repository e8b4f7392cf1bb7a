#pragma once

#include <string>

namespace corvane::test {

// A self-signed P-256 certificate for localhost and 127.0.0.1 (its own CA, so a client can trust
// exactly it), valid from an hour ago for a day, with its private key, both as PEM.
struct SelfSigned {
    std::string certificate_pem;
    std::string key_pem;

    SelfSigned();
};

}  // namespace corvane::test
