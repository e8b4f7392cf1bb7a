// The link's ends against peers that do not play fair, each part its own process: hosts that
// announce a picture no stream has or a stream of another size than the frame's, refuse the
// keyframes asked for, send a control message over 1 MiB or thousands of broken ones (the viewer
// reports, asks for a keyframe and goes on, or ends with the reason, its log kept short), and
// joiners squatting a host's room from one address (a real client still gets in).
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "corvane/link/derived.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/sourced_socket.hpp"
#include "support/x265_stream.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

const fs::path kLinkPeer = fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer";
const std::string kGreeting = R"({"t":"chat","b":{"text":"let me in"}})";

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::optional<std::string> read_until(BackgroundChild& child, std::string_view prefix, std::string& seen) {
    for (;;) {
        auto line = child.read_line();
        if (line.empty()) return std::nullopt;
        seen += line + "\n";
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
}

// Messages as a --video or --control file of corvane-link-peer's host: each behind its big-endian
// length.
void write_message_file(const fs::path& path, const std::vector<std::vector<std::uint8_t>>& messages) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& bytes : messages) {
        const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
        const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)};
        out.write(length, 4);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

void write_video_file(const fs::path& path, const std::vector<protocol::VideoFrame>& frames) {
    std::vector<std::vector<std::uint8_t>> messages;
    for (const auto& frame : frames) messages.push_back(protocol::encode_video_frame(frame));
    write_message_file(path, messages);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// One real keyframe of `width` x `height` from libx265.
protocol::VideoFrame real_keyframe(std::uint32_t width, std::uint32_t height) {
    auto frames = encode_frames(X265Stream{.width = width, .height = height},
                                std::vector<YuvPicture>{flat_picture(width, height, SampleFormat::Yuv420, 81, 90, 240)});
    EXPECT_TRUE(frames.has_value() && frames->size() == 1u);
    return frames && !frames->empty() ? frames->front() : protocol::VideoFrame{};
}

class HostilePeersE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    fs::path path(std::string_view name) const { return folder_.path() / name; }
    std::map<std::string, std::string> environment() const {
        return {{"HOME", folder_.path().string()}, {"TMPDIR", folder_.path().string()}};
    }

    // A corvane-link-peer host; its pairing link once it is in its room.
    std::optional<std::string> start_host(std::vector<std::string> extra = {}) {
        std::vector<std::string> words{"host", "--service", service_.url(), "--state", path("host").string()};
        words.insert(words.end(), extra.begin(), extra.end());
        host_ = std::make_unique<BackgroundChild>(kLinkPeer, words, environment());
        auto link = read_until(*host_, "pairing link: ", host_output_);
        if (!read_until(*host_, "service: connected", host_output_)) return std::nullopt;
        return link;
    }

    // The viewer, pairing by the link: its output once it has ended.
    ChildResult view(const std::string& link, std::vector<std::string> extra = {}) const {
        std::vector<std::string> words{"view", "--state", path("viewer").string(), "--link", link, "--wait-ms", "30000",
                                       "--out", path("picture.png").string()};
        words.insert(words.end(), extra.begin(), extra.end());
        return run_child(kLinkPeer, words, environment());
    }

    ChildResult client(std::vector<std::string> extra) const {
        std::vector<std::string> words{"client", "--state", path("client").string()};
        words.insert(words.end(), extra.begin(), extra.end());
        return run_child(kLinkPeer, words, environment());
    }

    SignalService service_;
    TempFolder folder_;
    std::unique_ptr<BackgroundChild> host_;
    std::string host_output_;
};

// The host first sends a real keyframe that announces 65535 x 43690 (whose first output buffer
// would have been 4.3 GB), then, once asked for a keyframe, the same keyframe as it is.
TEST_F(HostilePeersE2e, AViewerShownAHugePictureSizeSaysSoAsksForAKeyframeAndGoesOn) {
    auto frames = encode_frames(X265Stream{.width = 64, .height = 64},
                                std::vector<YuvPicture>{flat_picture(64, 64, SampleFormat::Yuv420, 81, 90, 240)});
    ASSERT_TRUE(frames.has_value()) << frames.error().chain_text();
    ASSERT_EQ(frames->size(), 1u);
    protocol::VideoFrame huge = frames->front();
    huge.width = 65535;
    huge.height = 43690;
    protocol::VideoFrame real = frames->front();
    real.frame_number = huge.frame_number + 1;
    write_video_file(path("huge.frames"), {huge});
    write_video_file(path("real.frames"), {real});

    const auto link = start_host({"--video", path("huge.frames").string(), "--video", path("real.frames").string()});
    ASSERT_TRUE(link) << host_output_;
    const auto viewer = run_child(kLinkPeer,
                                  {"view", "--state", path("viewer").string(), "--link", *link, "--wait-ms", "30000",
                                   "--out", path("picture.png").string()},
                                  environment());
    EXPECT_EQ(viewer.exit_code, 0) << viewer.output() << host_output_;
    EXPECT_TRUE(has(viewer.out, "decoder: a keyframe of 65535x43690 is outside the sizes of a stream (1 to 4096 "
                                "pixels a side, 9216000 pixels in all)\n"))
        << viewer.out;
    EXPECT_TRUE(has(viewer.out, "(64x64, frame " + std::to_string(real.frame_number) + ")")) << viewer.out;
    EXPECT_TRUE(fs::exists(path("picture.png")));
    // The second file went out only because the viewer asked for a keyframe.
    ASSERT_TRUE(read_until(*host_, "video file 2: 1 frames sent", host_output_)) << host_output_;
    const auto asked = host_output_.find(R"(client says: {"b":{},"t":"keyframe"})");
    ASSERT_NE(asked, std::string::npos) << host_output_;
    EXPECT_LT(asked, host_output_.find("video file 2:")) << host_output_;
}

// A host whose control message is over 1 MiB: the viewer's session ends with the reason, rather
// than going on with a control stream that hears nothing more (the bye after it included).
TEST_F(HostilePeersE2e, AControlMessageOverOneMebibyteEndsTheViewersSessionWithItsReason) {
    std::string huge = R"({"t":"stats","b":{"codec":")";
    huge.append(1'363'148 - huge.size() - 3, 'x');
    huge += R"("}})";
    write_message_file(path("huge.control"), {bytes_of(huge), bytes_of(R"({"t":"bye","b":{"reason":"after it"}})")});
    const auto link = start_host({"--control", path("huge.control").string()});
    ASSERT_TRUE(link) << host_output_;
    const auto viewer = view(*link);
    EXPECT_EQ(viewer.exit_code, 3) << viewer.output() << host_output_;
    EXPECT_TRUE(has(viewer.out, "log: the peer sent a 1363148 byte control message: stopping the stream\n")) << viewer.out;
    EXPECT_TRUE(has(viewer.out, "session ended: message_too_large\n")) << viewer.out;
    EXPECT_FALSE(has(viewer.out, "host says bye")) << viewer.out;
    ASSERT_TRUE(read_until(*host_, "session ended: error", host_output_)) << host_output_;
}

// A host that sends two keyframes the viewer cannot take (their announced size no stream has)
// and then nothing until asked: the viewer's second ask came within 500 ms of the first, and
// still goes out when they are over, so the third file's picture comes.
TEST_F(HostilePeersE2e, TwoRefusedKeyframesThenNothingStillEndInAPicture) {
    protocol::VideoFrame refused = real_keyframe(64, 64);
    const protocol::VideoFrame real = refused;
    refused.width = 65535;
    refused.height = 43690;
    write_video_file(path("refused.frames"), {refused});
    write_video_file(path("real.frames"), {real});
    const auto link = start_host({"--video", path("refused.frames").string(), "--video", path("refused.frames").string(),
                                  "--video", path("real.frames").string()});
    ASSERT_TRUE(link) << host_output_;
    const auto viewer = view(*link);
    EXPECT_EQ(viewer.exit_code, 0) << viewer.output() << host_output_;
    EXPECT_TRUE(has(viewer.out, "first picture: ")) << viewer.out;
    ASSERT_TRUE(read_until(*host_, "video file 3: 1 frames sent", host_output_)) << host_output_;
    EXPECT_EQ(count_of(host_output_, R"(client says: {"b":{},"t":"keyframe"})"), 2u) << host_output_;
}

// A keyframe that announces 320 x 240 over parameter sets of 640 x 480: the decoder says so and
// the viewer asks for a keyframe, which decodes.
TEST_F(HostilePeersE2e, AFrameWhoseStreamIsAnotherSizeIsRefusedAndTheNextKeyframeDecodes) {
    protocol::VideoFrame mismatched = real_keyframe(640, 480);
    mismatched.width = 320;
    mismatched.height = 240;
    protocol::VideoFrame real = real_keyframe(320, 240);
    real.frame_number = mismatched.frame_number + 1;
    write_video_file(path("mismatched.frames"), {mismatched});
    write_video_file(path("real.frames"), {real});
    const auto link = start_host({"--video", path("mismatched.frames").string(), "--video", path("real.frames").string()});
    ASSERT_TRUE(link) << host_output_;
    const auto viewer = view(*link);
    EXPECT_EQ(viewer.exit_code, 0) << viewer.output() << host_output_;
    EXPECT_TRUE(has(viewer.out, "decoder: a frame of 320x240 carries a stream of 640x480\n")) << viewer.out;
    EXPECT_TRUE(has(viewer.out, "(320x240, frame " + std::to_string(real.frame_number) + ")")) << viewer.out;
    ASSERT_TRUE(read_until(*host_, "video file 2: 1 frames sent", host_output_)) << host_output_;
}

// 2,500 messages that are no control messages, then a bye: the viewer writes a few lines about
// them, not one each, and its session goes on to the bye and its picture.
TEST_F(HostilePeersE2e, ThousandsOfBrokenMessagesGiveAFewLinesAndTheSessionGoesOn) {
    std::vector<std::vector<std::uint8_t>> messages(2500, bytes_of(R"({"t":"bye","b":{"reason":7}})"));
    messages.push_back(bytes_of(R"({"t":"bye","b":{"reason":"done"}})"));
    write_message_file(path("broken.control"), messages);
    write_video_file(path("real.frames"), {real_keyframe(64, 64)});
    const auto link = start_host({"--video", path("real.frames").string(), "--control", path("broken.control").string()});
    ASSERT_TRUE(link) << host_output_;
    const auto viewer = view(*link, {"--until-bye"});
    EXPECT_EQ(viewer.exit_code, 0) << viewer.output() << host_output_;
    EXPECT_TRUE(has(viewer.out, "host says bye: done\n")) << viewer.out;
    EXPECT_TRUE(has(viewer.out, "first picture: ")) << viewer.out;
    const auto lines = count_of(viewer.out, "log: bad control message: ");
    // A few in each 10 s: even a machine so loaded that the 2,500 took a minute stays far below.
    EXPECT_GE(lines, 1u) << viewer.out;
    EXPECT_LE(lines, 40u) << viewer.out;
}

// What the squatters did, read by the test's thread.
struct Squatting {
    std::atomic<int> attempts{0};
    std::atomic<int> seated{0};
    std::atomic<int> refused{0};
};

// One squatter: takes a place in the room whenever it can and holds it until the host kicks it
// (it never says hello), then at once takes one again.
asio::awaitable<void> squat(std::uint16_t port, std::string target, Squatting& tally) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto place = co_await SourcedSocket::open("127.0.0.2", port, target);
        ++tally.attempts;
        if (!place) {
            ++tally.refused;
            pause.expires_after(50ms);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        ++tally.seated;
        co_await place->closed();
    }
}

// 24 squatters from one address: a room holds 16 joiners, and the host kicks a joiner without a
// hello only after 5 s, so they could keep every place taken. A real client, paired and from
// another address, still gets in, every time.
TEST_F(HostilePeersE2e, TwentyFourSquattersFromOneAddressStillLeaveARealClientItsPlace) {
    const auto link = start_host();
    ASSERT_TRUE(link) << host_output_;
    const auto paired = client({"--link", *link, "--send", kGreeting});
    ASSERT_EQ(paired.exit_code, 0) << paired.output();
    ASSERT_TRUE(read_until(*host_, "paired with Demo client", host_output_)) << host_output_;

    std::ifstream saved(path("client") / "host");
    std::string host_id;
    saved >> host_id;
    const auto host = link::parse_device_id(host_id);
    ASSERT_TRUE(host.has_value()) << host_id;
    const std::string target = "/v1/rooms/" + link::room_id(*host) + "/join";

    Squatting tally;
    asio::io_context io;
    for (int i = 0; i < 24; ++i) asio::co_spawn(io, squat(service_.port(), target, tally), asio::detached);
    std::thread squatters([&io] { io.run(); });
    // Every squatter has tried once, and some have been turned away.
    while (tally.attempts < 24 || tally.refused == 0) std::this_thread::sleep_for(10ms);
    const int seated_before = tally.seated;

    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto result = client({"--send", kGreeting});
        EXPECT_EQ(result.exit_code, 0) << "attempt " << attempt << "\n" << result.output();
        EXPECT_TRUE(has(result.out, "host says: " + kGreeting)) << "attempt " << attempt << "\n" << result.out;
    }
    io.stop();
    squatters.join();
    EXPECT_GT(seated_before, 0);
    EXPECT_LE(seated_before, 2);
}

}  // namespace
}  // namespace corvane::test
