/*
 * Feeds lists of command-line words to parse_options through one small helper and checks which of
 * three things comes back: a filled Options, a ShowHelp, or an error whose message is compared in
 * full.
 */
#include "options.hpp"

#include <gtest/gtest.h>

namespace corvane::signal {
namespace {

Result<std::variant<Options, ShowHelp>> parse(std::vector<std::string_view> words) { return parse_options(words); }

TEST(Options, ReadsEveryOption) {
    auto parsed = parse({"--listen", "[::1]:0", "--max-joiners", "3", "--write-stall", "5", "--log", "debug",
                         "--cert", "c.pem", "--key", "k.pem"});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    const auto& options = std::get<Options>(*parsed);
    EXPECT_EQ(options.server.listen, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 0));
    EXPECT_EQ(options.server.rooms.max_joiners, 3u);
    EXPECT_EQ(options.server.queue.write_stall, std::chrono::seconds(5));
    EXPECT_EQ(options.log_level, log::Level::Debug);
    EXPECT_EQ(options.server.cert_file, "c.pem");
    // --help wins over the options before it: the result is ShowHelp, even though --max-rooms 1 is
    // a usable setting.
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parse({"--max-rooms", "1", "--help"})));
}

TEST(Options, RefusesWhatItCannotUse) {
    // Port 65536 is one past the largest, 65535, and localhost is a name where a numeric address
    // is needed. An unusable value is quoted at the end of its message, so the empty one leaves
    // nothing after the colon.
    const std::pair<std::vector<std::string_view>, std::string> cases[] = {
        {{"--listen", "localhost:80"}, "--listen: not ADDR:PORT: localhost:80"},
        {{"--listen", "127.0.0.1:65536"}, "--listen: not ADDR:PORT: 127.0.0.1:65536"},
        {{"--listen", "127.0.0.1"}, "--listen: not ADDR:PORT: 127.0.0.1"},
        {{"--max-rooms", "-1"}, "--max-rooms: not a number: -1"},
        {{"--max-rooms", ""}, "--max-rooms: not a number: "},
        {{"--log", "loud"}, "--log: not trace, debug, info, warn or error: loud"},
        {{"--max-rooms"}, "--max-rooms takes a value"},
        {{"--rooms", "3"}, "unknown option --rooms"},
        {{"--cert", "c.pem"}, "--cert and --key go together"},
    };
    for (const auto& [words, message] : cases) {
        auto parsed = parse(words);
        ASSERT_FALSE(parsed.has_value()) << message;
        EXPECT_EQ(parsed.error().message(), message);
    }
}

}  // namespace
}  // namespace corvane::signal
