/*
 * Runs the update feed client against a test server and compares releases, downloaded files and
 * error texts. A test serves a release, then takes the client's steps in order:
 * update_download_path makes the folder, fetch_manifest gives the release to install, if there is
 * one, and download_artifact fetches that release's files into the same folder. The transfer tests
 * call curl_fetch directly with an output path under temp_. Server, scratch folder and environment
 * come from the fixture, so a test that serves anew or sets a variable changes what its later
 * calls see.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "corvane/platform/program_path.hpp"

#include "corvane/update/update_feed.hpp"
#include "feed_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::FeedRelease;
using testing::read_text;
using testing::sha256_of;

class UpdateFeed : public testing::FeedTest {};

TEST_F(UpdateFeed, ANewerBuildIsChosenByItsNumberAlone) {
    struct Case {
        const char* shows;
        std::uint64_t this_build;
        FeedRelease release;
        bool offered;
    };
    // Version 9.9.9 looks like an update, but its build 10 equals the running build 10, so nothing
    // is offered. Were versions compared, this case would fail.
    FeedRelease same_version;
    same_version.version = "9.9.9";
    same_version.build = 10;
    FeedRelease other_platform;
    other_platform.platform = "plan9-mips";
    // The running build stands second. The plain release has build 11: it is offered to 10, and to
    // 0, which marks a developer's build, but not to 12. A release for another platform is no
    // offer even though its number is higher.
    const Case cases[] = {
        {"build 11 against build 10", 10, FeedRelease{}, true},
        {"the same build, whatever its version says", 10, same_version, false},
        {"an older build", 12, FeedRelease{}, false},
        {"a developer's build takes any build", 0, FeedRelease{}, true},
        {"no file for this platform", 10, other_platform, false},
    };
    for (const auto& c : cases) {
        serve_release(c.release);
        const auto folder = update_download_path();
        ASSERT_TRUE(folder);
        const auto found = fetch_manifest(source(), *folder, c.this_build);
        // The result has two layers: the outer one says whether the manifest could be fetched and
        // checked, the inner one whether it holds a build to offer. "Nothing newer" is therefore a
        // success with an empty inside, and the two are asserted one after the other.
        ASSERT_TRUE(found) << c.shows << ": " << found.error().chain_text();
        ASSERT_EQ(found->has_value(), c.offered) << c.shows;
        if (c.offered) {
            // The whole Release is compared, so a field that is parsed wrongly or left unfilled
            // shows up here and not just a wrong build number.
            EXPECT_EQ(**found, (Release{.version = c.release.version,
                                        .notes = "",
                                        .file = c.release.file(),
                                        .sha256 = sha256_of(c.release.program),
                                        .plist = std::nullopt,
                                        .sig = c.release.sig(),
                                        .size = c.release.program.size(),
                                        .build = c.release.build}));
        }
    }
}

// The channel moves the manifest into a dev/ folder under the base, while the program and its
// signature are still found from the base. Both calls therefore get the same dev source.
TEST_F(UpdateFeed, TheDevChannelReadsItsFolderAndTakesFilesFromTheBase) {
    FeedRelease release;
    release.channel = "dev";
    serve_release(release);
    const auto folder = update_download_path();
    ASSERT_TRUE(folder);
    const auto found = fetch_manifest(source(UpdateChannel::Dev), *folder, 10);
    ASSERT_TRUE(found) << found.error().chain_text();
    ASSERT_TRUE(*found);
    const auto downloaded = download_artifact(source(UpdateChannel::Dev), **found, *folder);
    ASSERT_TRUE(downloaded) << downloaded.error().chain_text();
    EXPECT_EQ(read_text(downloaded->program), release.program);
    ASSERT_TRUE(downloaded->signature);
    // The signature file is text that opens with a format line. Checking that start shows the
    // signature was stored, and not the program's bytes under its name.
    EXPECT_TRUE(read_text(*downloaded->signature).starts_with("corvane-update-v1\n"));

    // The release channel does not find the dev manifest.
    const auto release_channel = fetch_manifest(source(UpdateChannel::Release), *folder, 10);
    ASSERT_FALSE(release_channel);
    // Just the start is compared, since curl's own message follows the colon.
    EXPECT_TRUE(release_channel.error().chain_text().starts_with(
        fmt::format("could not fetch {}manifest.json: ", source().base)))
        << release_channel.error().chain_text();
}

TEST_F(UpdateFeed, FeedFailuresSayWhatAndWhere) {
    FeedRelease release;
    // The release is signed by a key the source does not expect. That has to come out as an error:
    // an empty offer would look the same as being up to date.
    testing::TestSigner stranger;
    serve(release_files(release, &stranger));
    const auto folder = update_download_path();
    ASSERT_TRUE(folder);
    const auto forged = fetch_manifest(source(), *folder, 10);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().chain_text(),
              fmt::format("{}manifest.json: the update manifest's signature is wrong", source().base));

    // With nothing served, the dev manifest's address answers 404. Exit code 22 is curl's for an
    // HTTP error status when told to fail on one, so the text proves that an error page is not
    // taken for a manifest.
    serve({});
    auto wrong_channel = source();
    wrong_channel.channel = UpdateChannel::Dev;
    const auto missing = fetch_manifest(wrong_channel, *folder, 10);
    ASSERT_FALSE(missing);
    const auto text = missing.error().chain_text();
    EXPECT_TRUE(text.starts_with(fmt::format("could not fetch {}dev/manifest.json: curl: (22)", wrong_channel.base))) << text;
    EXPECT_NE(text.find("404"), std::string::npos) << text;
}

// The manifest is accepted in each of these cases, as the assertion on found requires. The failure
// has to come from download_artifact, which holds the file against the size and hash in the
// manifest.
TEST_F(UpdateFeed, AReleaseFileIsCheckedAgainstTheManifest) {
    struct Case {
        const char* shows;
        FeedRelease release;
        std::string error_start;
    };
    FeedRelease oversized;  // the manifest says 10 bytes; the server has more
    oversized.size = 10;
    // The size is left as it is, so the transfer and the size check pass and the hash is what
    // fails.
    FeedRelease mismatched;
    mismatched.sha256 = sha256_of("something else");
    // Five bytes too many are announced: a program of 20 bytes would be listed as 25. The transfer
    // stays below the limit and ends normally, so the shortfall is found by the size check
    // afterwards.
    FeedRelease short_file;
    short_file.size = short_file.program.size() + 5;
    const Case cases[] = {
        {"larger than the manifest says", oversized, "could not fetch "},
        {"another content", mismatched, "the update file is wrong: its SHA-256 is not the manifest's"},
        {"shorter than the manifest says",
         short_file, fmt::format("the update file is wrong: its size is not {} bytes", short_file.size.value_or(0))},
    };
    for (const auto& c : cases) {
        serve_release(c.release);
        const auto folder = update_download_path();
        ASSERT_TRUE(folder);
        const auto found = fetch_manifest(source(), *folder, 10);
        ASSERT_TRUE(found && *found) << c.shows;
        const auto downloaded = download_artifact(source(), **found, *folder);
        ASSERT_FALSE(downloaded) << c.shows;
        EXPECT_TRUE(downloaded.error().chain_text().starts_with(c.error_start))
            << c.shows << ": " << downloaded.error().chain_text();
        // A refused program must leave no signature file in the folder either.
        EXPECT_FALSE(fs::exists(*folder / (platform::program_file_name("corvane") + ".sig"))) << c.shows;
    }
}

// The signature file is optional in a release. Its absence gives an empty signature field, not an
// error, so callers have to test the field before they read the path.
TEST_F(UpdateFeed, AReleaseWithoutSignatureFileDownloadsOnlyTheProgram) {
    FeedRelease release;
    release.with_sig = false;
    serve_release(release);
    const auto folder = update_download_path();
    ASSERT_TRUE(folder);
    const auto found = fetch_manifest(source(), *folder, 10);
    ASSERT_TRUE(found && *found);
    const auto downloaded = download_artifact(source(), **found, *folder);
    ASSERT_TRUE(downloaded) << downloaded.error().chain_text();
    EXPECT_FALSE(downloaded->signature);
    EXPECT_EQ(read_text(downloaded->program), release.program);
}

TEST_F(UpdateFeed, AFailedTransferLeavesNoEarlierFile) {
    serve({});
    const auto output = temp_.path() / "out";
    // The output exists before the transfer. If a failed fetch left it there, a caller looking at
    // the path could take the old text for the new answer.
    testing::write_text(output, "from an earlier run");
    const auto fetched = curl_fetch(server_->address("/nothing"), output, 100, 60);
    ASSERT_FALSE(fetched);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(UpdateFeed, OnlyHttpsAndHttpAreFetched) {
    const auto secret = temp_.path() / "secret";
    // The text is 16 bytes, well under the limit of 100 passed below, so the size limit cannot be
    // what stops this fetch. The address scheme has to be the reason.
    testing::write_text(secret, "not for the feed");
    const auto output = temp_.path() / "out";
    const auto fetched = curl_fetch("file://" + secret.string(), output, 100, 60);
    ASSERT_FALSE(fetched);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(UpdateFeed, AnAddressIsNeverTakenForAnOption) {
    const auto output = temp_.path() / "out";
    // curl reads an argument that starts with -K as the option naming a config file. The address
    // must be turned down for its form, and the error text, compared whole, has no curl message in
    // it.
    const auto fetched = curl_fetch("-K/etc/passwd/v1/updates/manifest.json", output, 100, 60);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().chain_text(), "could not fetch -K/etc/passwd/v1/updates/manifest.json: that is not an address");
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(UpdateFeed, EachCheckGetsAnEmptyFolderOfItsOwn) {
    const auto first = update_download_path();
    ASSERT_TRUE(first) << first.error().chain_text();
    // A file is left in the first folder so that the second call has something to get wrong:
    // reusing the folder would fail both the inequality and the emptiness check.
    testing::write_text(*first / "left", "x");
    const auto second = update_download_path();
    ASSERT_TRUE(second) << second.error().chain_text();
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(fs::is_empty(*second));
    for (const auto& folder : {*first, *second}) {
        EXPECT_EQ(folder.parent_path(), runtime_folder());
        // owner_all alone is mode 0700: other users can neither list the folder nor put files in
        // it.
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
}

TEST_F(UpdateFeed, TheDownloadFolderIsInAFolderOfTheUsersOwn) {
    // Giving a folder to another user with chown takes root, so the test is skipped for ordinary
    // users.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    const auto others = temp_.path() / "others";
    const auto open_to_all = temp_.path() / "open";
    const auto home = temp_.path() / "home";
    fs::create_directories(others);
    ASSERT_EQ(::chown(others.c_str(), testing::kNobodyUser, testing::kNobodyUser), 0);
    fs::create_directories(open_to_all);
    fs::permissions(open_to_all, fs::perms::all);
    struct Case {
        const char* shows;
        std::optional<fs::path> runtime;
        std::optional<std::string> error;  // else the folder it goes in
        fs::path place;
    };
    // The order matters: the last case unsets XDG_RUNTIME_DIR and has the cache folder made, and
    // the steps after the loop build on both.
    const Case cases[] = {
        {"another user's runtime folder", others, fmt::format("{} is another user's folder", others.string()), {}},
        {"a runtime folder others may write to", open_to_all, fmt::format("other users may write to {}", open_to_all.string()),
         {}},
        {"no runtime folder: the cache folder's, made for this user", std::nullopt, std::nullopt, home / ".cache/corvane"},
    };
    for (const auto& c : cases) {
        if (c.runtime) {
            environment_.set("XDG_RUNTIME_DIR", c.runtime->string());
        } else {
            environment_.unset("XDG_RUNTIME_DIR");
        }
        const auto folder = update_download_path();
        if (c.error) {
            ASSERT_FALSE(folder) << c.shows;
            EXPECT_EQ(folder.error().chain_text(), *c.error) << c.shows;
            // The refusal must come before anything is created, so the refused folder is still
            // empty.
            EXPECT_TRUE(fs::is_empty(*c.runtime)) << c.shows;
        } else {
            ASSERT_TRUE(folder) << c.shows << ": " << folder.error().chain_text();
            EXPECT_EQ(folder->parent_path(), c.place) << c.shows;
            EXPECT_EQ(fs::status(c.place).permissions(), fs::perms::owner_all) << c.shows;
        }
    }

    // A cache folder someone else made first is not used either.
    fs::remove_all(home / ".cache/corvane");
    // create_directory makes one level and relies on .cache being left from the last case.
    // XDG_RUNTIME_DIR is still unset too, which is why the next call looks here.
    fs::create_directory(home / ".cache/corvane");
    ASSERT_EQ(::chown((home / ".cache/corvane").c_str(), testing::kNobodyUser, testing::kNobodyUser), 0);
    const auto taken = update_download_path();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().chain_text(), fmt::format("{} is another user's folder", (home / ".cache/corvane").string()));
}

TEST_F(UpdateFeed, WhatAnotherUserPreparedInTheTemporaryFolderIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    // The shared temporary folder, where the download folder's name once was this process's id:
    // another user makes that folder first, with a link in the manifest's place to a file of
    // ours, and the program in its place.
    const auto shared = temp_.path() / "tmp";
    fs::create_directories(shared);
    // Mode 1777, as /tmp usually has: any user may create entries, but the sticky bit keeps users
    // from removing or renaming those of others.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    // Mode 0755 lets the other user pass through the scratch folder to reach the shared one.
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const auto ours = temp_.path() / "ours";
    testing::write_text(ours, "a file of ours");
    fs::permissions(ours, fs::perms::owner_read | fs::perms::owner_write);
    const auto planted = shared / fmt::format("corvane-update-{}", ::getpid());
    // The exit code is asserted because a failed setup would leave nothing in the way, and the
    // checks at the end would then prove nothing.
    ASSERT_EQ(testing::as_nobody(fmt::format("mkdir -m 777 '{0}' && ln -s '{1}' '{0}/manifest.json' && "
                                             "printf 'their program' > '{0}/{2}'",
                                             planted.string(), ours.string(), platform::program_file_name("corvane")))
                  .exit_code,
              0);
    // Set before update_download_path runs, so that a folder chosen through TMPDIR would land
    // beside the prepared one.
    environment_.set("TMPDIR", shared.string());

    FeedRelease release;
    serve_release(release);
    const auto folder = update_download_path();
    ASSERT_TRUE(folder) << folder.error().chain_text();
    const auto found = fetch_manifest(source(), *folder, 10);
    ASSERT_TRUE(found && *found);
    const auto downloaded = download_artifact(source(), **found, *folder);
    ASSERT_TRUE(downloaded) << downloaded.error().chain_text();
    EXPECT_EQ(read_text(downloaded->program), release.program);
    // Writing the manifest through the prepared link would have changed this file. The two checks
    // below show likewise that the prepared program was not overwritten and that no manifest
    // signature was put beside it.
    EXPECT_EQ(read_text(ours), "a file of ours");
    EXPECT_EQ(read_text(planted / platform::program_file_name("corvane")), "their program");
    EXPECT_FALSE(fs::exists(planted / "manifest.sig"));
}

TEST_F(UpdateFeed, AnAnswerWithoutALengthIsStoppedAtTheLimit) {
    FeedRelease release;
    auto files = release_files(release);
    const auto program_path = "/v1/updates/files/" + release.file();
    // The program is taken out of the ordinary files because the same path is served as an endless
    // answer instead. The manifest stays valid and still gives the program's true size.
    files.erase(program_path);
    serve(files, {{"/v1/updates/flood", test::HttpsFileServer::Endless::Flood},
                  {program_path, test::HttpsFileServer::Endless::Flood}});
    const auto output = temp_.path() / "out";
    // The third argument is the most bytes accepted. An endless answer announces no length to
    // refuse beforehand, so the limit has to hold while data arrives.
    const auto fetched = curl_fetch(server_->address("/v1/updates/flood"), output, kMostManifestBytes, 60);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().chain_text(), fmt::format("could not fetch {}: the answer is larger than {} bytes",
                                                        server_->address("/v1/updates/flood"), kMostManifestBytes));
    EXPECT_FALSE(fs::exists(output));

    // The release's program, whose size the manifest gives.
    const auto folder = update_download_path();
    ASSERT_TRUE(folder);
    const auto found = fetch_manifest(source(), *folder, 10);
    ASSERT_TRUE(found && *found);
    const auto downloaded = download_artifact(source(), **found, *folder);
    ASSERT_FALSE(downloaded);
    // The limit named here is the program's size from the manifest, not kMostManifestBytes:
    // download_artifact passes on the size it was promised.
    EXPECT_EQ(downloaded.error().chain_text(),
              fmt::format("could not fetch {}: the answer is larger than {} bytes", server_->address(program_path),
                          release.program.size()));
    EXPECT_FALSE(fs::exists(*folder / platform::program_file_name("corvane")));
}

}  // namespace
}  // namespace corvane::update
