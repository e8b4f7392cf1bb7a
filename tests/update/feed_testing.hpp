#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/update/update_feed.hpp"
#include "corvane/update/update_source.hpp"
#include "support/child_process.hpp"
#include "support/https_server.hpp"
#include "support/scoped_environment.hpp"
#include "update_testing.hpp"

// A local HTTPS update feed signed with a key of the test's own: the manifest written from its
// layout, the files served under "/v1/updates/", and curl told to trust the server.
namespace corvane::update::testing {

struct FeedRelease {
    std::string version = "0.2.8";
    std::uint64_t build = 11;
    std::string program = "#!/bin/sh\necho new program\n";
    bool with_sig = true;
    std::string notes{};
    std::string channel{};        // written when not empty
    std::string platform{kPlatformKey};
    std::optional<std::uint64_t> size{};  // the manifest's size, when not the program's
    std::optional<std::string> sha256{};  // the manifest's digest, when not the program's

    std::string file() const { return fmt::format("corvane-{}", version); }
    std::string sig() const { return file() + ".sig"; }
};

inline std::string manifest_json(const FeedRelease& release) {
    const std::string channel = release.channel.empty() ? "" : fmt::format(R"("channel": "{}", )", release.channel);
    const std::string sig = release.with_sig ? fmt::format(R"(, "sig": "{}")", release.sig()) : "";
    return fmt::format(
        R"({{"format": 1, {}"version": "{}", "build": {}, "notes": "{}", "artifacts": {{"{}": {{"file": "{}", "sha256": "{}", "size": {}{}}}}}}})",
        channel, release.version, release.build, release.notes, release.platform, release.file(),
        release.sha256.value_or(sha256_of(release.program)), release.size.value_or(release.program.size()), sig);
}

class FeedTest : public ::testing::Test {
protected:
    FeedTest() {
        // The feed is on loopback; no proxy of the machine's may stand between.
        environment_.set("no_proxy", "*");
        environment_.set("NO_PROXY", "*");
        for (const auto* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "CORVANE_SYSTEM_ROOT",
                                 "XDG_CACHE_HOME"}) {
            environment_.unset(name);
        }
        // Downloads go to the user's runtime folder: the test's own.
        std::filesystem::create_directories(runtime_folder());
        std::filesystem::permissions(runtime_folder(), std::filesystem::perms::owner_all);
        environment_.set("XDG_RUNTIME_DIR", runtime_folder().string());
        environment_.set("HOME", (temp_.path() / "home").string());
    }

    std::filesystem::path runtime_folder() const { return temp_.path() / "run"; }

    // The download folders of checks in the runtime folder, as they are now.
    std::vector<std::filesystem::path> download_folders() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_folder())) {
            if (entry.path().filename().string().starts_with("corvane-update-")) found.push_back(entry.path());
        }
        return found;
    }

    // Serves the files (by path) and the endless answers, and trusts the server's certificate.
    void serve(std::map<std::string, std::string> files, std::map<std::string, test::HttpsFileServer::Endless> endless = {}) {
        server_.reset();
        server_ = std::make_unique<test::HttpsFileServer>(std::move(files), temp_.path(), std::move(endless));
        environment_.set("CURL_CA_BUNDLE", server_->certificate_file().string());
    }

    // The release's manifest, signed by `signer` (the feed's key by default), and its files.
    std::map<std::string, std::string> release_files(const FeedRelease& release, const TestSigner* signer = nullptr) {
        const auto document = manifest_json(release);
        const std::string prefix = release.channel == "dev" ? "/v1/updates/dev/" : "/v1/updates/";
        std::map<std::string, std::string> files{
            {prefix + "manifest.json", document},
            {prefix + "manifest.sig", (signer ? *signer : signer_).sign_bytes(document) + "\n"},
            {"/v1/updates/files/" + release.file(), release.program},
        };
        if (release.with_sig) files["/v1/updates/files/" + release.sig()] = signer_.file_for(100, release.program);
        return files;
    }

    void serve_release(const FeedRelease& release) { serve(release_files(release)); }

    std::string service_url() const { return server_->address(""); }

    UpdateSource source(UpdateChannel channel = UpdateChannel::Release) const {
        return UpdateSource{.base = server_->address("/v1/updates/"), .key = signer_.key_text(), .channel = channel};
    }

    TestSigner signer_;
    test::TempFolder temp_;
    test::ScopedEnvironment environment_;
    std::unique_ptr<test::HttpsFileServer> server_;
};

}  // namespace corvane::update::testing
