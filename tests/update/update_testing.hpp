#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/sodium.hpp"
#include "corvane/protocol/base64.hpp"
#include "corvane/update/update_folder.hpp"
#include "support/child_process.hpp"

namespace corvane::update {
// Outcomes in a failed expectation, as their file holds them.
inline void PrintTo(const Outcome& outcome, std::ostream* out) { *out << outcome_text(outcome); }
}  // namespace corvane::update

// Another user of the PC: the unprivileged `nobody`, running a shell script.
namespace corvane::update::testing {

inline constexpr unsigned kNobodyUser = 65534;

inline std::vector<std::string> nobody_words(const std::string& script) {
    return {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c", script};
}

inline test::ChildResult as_nobody(const std::string& script) {
    return test::run_child("/usr/bin/setpriv", nobody_words(script), {{"PATH", "/usr/bin:/bin"}});
}

// The same script running beside the test until the object goes (it is killed then).
inline std::unique_ptr<test::BackgroundChild> nobody_beside(const std::string& script) {
    return std::make_unique<test::BackgroundChild>("/usr/bin/setpriv", nobody_words(script),
                                                   std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
}

// A third user, `daemon`, for what happens to `nobody` at another user's hand.
inline std::vector<std::string> daemon_words(const std::string& script) {
    return {"--reuid=daemon", "--regid=daemon", "--clear-groups", "/bin/sh", "-c", script};
}

inline test::ChildResult as_daemon(const std::string& script) {
    return test::run_child("/usr/bin/setpriv", daemon_words(script), {{"PATH", "/usr/bin:/bin"}});
}

inline std::unique_ptr<test::BackgroundChild> daemon_beside(const std::string& script) {
    return std::make_unique<test::BackgroundChild>("/usr/bin/setpriv", daemon_words(script),
                                                   std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
}

}  // namespace corvane::update::testing

// A signer of update signature files with a key pair made by the test, written from the file's
// layout rather than through the code under test.
namespace corvane::update::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string sha256_of(std::string_view bytes) {
    ensure_sodium();
    std::array<unsigned char, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex;
    for (const auto byte : digest) hex += fmt::format("{:02x}", byte);
    return hex;
}

class TestSigner {
public:
    TestSigner() {
        ensure_sodium();
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
    }
    ~TestSigner() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

    const std::array<std::uint8_t, 32>& key() const { return public_key_; }
    std::string key_text() const { return protocol::encode_base64(public_key_); }

    // The signature over "corvane-update-v1\n{seq}\n{sha256}", in base64.
    std::string signature(std::uint64_t seq, std::string_view sha256) const {
        const auto text = fmt::format("corvane-update-v1\n{}\n{}", seq, sha256);
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             secret_key_.data());
        return protocol::encode_base64(sig);
    }

    std::string file(std::uint64_t seq, std::string_view sha256, std::string_view line_end = "\n") const {
        return fmt::format("corvane-update-v1{0}seq {1}{0}sha256 {2}{0}sig {3}{0}", line_end, seq, sha256,
                           signature(seq, sha256));
    }

    // The signature over the bytes exactly as they are, in base64 (a manifest's `manifest.sig`).
    std::string sign_bytes(std::string_view bytes) const {
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secret_key_.data());
        return protocol::encode_base64(sig);
    }

    std::string file_for(std::uint64_t seq, std::string_view program_bytes) const {
        return file(seq, sha256_of(program_bytes));
    }

private:
    std::array<std::uint8_t, 32> public_key_{};
    std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace corvane::update::testing
