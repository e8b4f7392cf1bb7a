/*
 * Works out where updates come from and which build this is. The environment may name the address,
 * key and channel; what it leaves out falls back to the service's address, the built-in key and
 * the release channel. A build numbered 0 gets a source only when the environment names an
 * address.
 */
#include "corvane/update/update_source.hpp"

#include <fmt/format.h>

#include "build_info.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/base/text.hpp"
#include "corvane/platform/environment.hpp"

namespace corvane::update {

namespace {

// Case and outer whitespace do not count: " DEV " matches, while "devel" fails on its length.
bool is_dev_word(std::string_view text) {
    const auto word = trim_ascii_whitespace(text);
    if (word.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
        if (c != "dev"[i]) return false;
    }
    return true;
}

std::string feed_base(std::string_view url) {
    // Every trailing slash goes, so "a//" gives "a/v1/updates/".
    auto base = trim_ascii_whitespace(url);
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/v1/updates/", base);
}

}  // namespace

std::uint64_t build_number_from_text(std::string_view text) {
    // Text that does not parse as a number gives 0, and so counts as a dev build.
    return parse_unsigned<std::uint64_t>(trim_ascii_whitespace(text)).value_or(0);
}

std::uint64_t build_number() { return build_number_from_text(kBuildText); }

std::string_view channel_text(UpdateChannel channel) {
    return channel == UpdateChannel::Dev ? "dev" : "release";
}

std::optional<UpdateSource> update_source(std::string_view service_url) {
    const auto url = platform::environment_text("CORVANE_UPDATE_URL");
    const auto key = platform::environment_text("CORVANE_UPDATE_KEY");
    const auto channel = platform::environment_text("CORVANE_UPDATE_CHANNEL");
    if (build_number() == 0 && !url) return std::nullopt;
    return UpdateSource{
        .base = feed_base(url ? *url : service_url),
        .key = key ? *key : std::string(trim_ascii_whitespace(kBuiltInUpdateKeyText)),
        .channel = channel && is_dev_word(*channel) ? UpdateChannel::Dev : UpdateChannel::Release,
    };
}

std::optional<std::string> built_in_update_key() {
    if (build_number() == 0) return std::nullopt;
    const auto key = trim_ascii_whitespace(kBuiltInUpdateKeyText);
    if (key == trim_ascii_whitespace(kMarkerKeyText)) return std::nullopt;
    return std::string(key);
}

std::string version_line() {
    const auto number = build_number();
    const auto build = number == 0 ? std::string("dev build") : fmt::format("build {}", number);
    // Only the channel is read from this, so the address may be empty. A dev build without
    // CORVANE_UPDATE_URL has no source, hence no channel note even when CORVANE_UPDATE_CHANNEL is
    // "dev".
    const auto source = update_source("");
    const bool dev = source && source->channel == UpdateChannel::Dev;
    return fmt::format("Corvane {} ({}){}", kVersionText, build, dev ? " dev channel" : "");
}

}  // namespace corvane::update
