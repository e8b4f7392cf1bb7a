// The host's picture in an X window of its own: its pixels in the X server's order, in shared
// memory that only this user can reach, and on the screen again after something covered it.
#include <gtest/gtest.h>

#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/picture_window.hpp"
#include "support/display_fixture.hpp"
#include "support/x_drawing.hpp"

#include <X11/Xlib.h>

namespace corvane::platform {
namespace {

constexpr uid_t kNobody = 65534;

TEST(RgbaToBgrx, SwapsRedAndBlueAndSetsTheSpareByteForEveryCountAndForm) {
    // Counts around the four and eight pixels the vector forms do at a time, so that the rest is
    // converted too; a form the processor lacks runs the next narrower one.
    for (const SwapPath path : {SwapPath::Fastest, SwapPath::Avx2, SwapPath::Sse2, SwapPath::Scalar}) {
        for (const std::size_t count : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u}) {
            std::vector<std::uint8_t> rgba;
            std::vector<std::uint8_t> expected;
            for (std::size_t i = 0; i < count; ++i) {
                const auto r = static_cast<std::uint8_t>(10 + i);
                const auto g = static_cast<std::uint8_t>(100 + i);
                const auto b = static_cast<std::uint8_t>(200 + i);
                rgba.insert(rgba.end(), {r, g, b, static_cast<std::uint8_t>(i)});
                expected.insert(expected.end(), {b, g, r, 255});
            }
            // One byte past the end shows nothing is written beyond the pixels.
            std::vector<std::uint8_t> bgrx(count * 4 + 1, 0x5A);
            rgba_to_bgrx(rgba.data(), bgrx.data(), count, path);
            const auto form = static_cast<int>(path);
            EXPECT_EQ(std::vector<std::uint8_t>(bgrx.begin(), bgrx.end() - 1), expected)
                << count << " pixels, form " << form;
            EXPECT_EQ(bgrx.back(), 0x5A) << count << " pixels, form " << form;
        }
    }
}

TEST(ComposeOver, LaysPremultipliedPixelsOverThePicture) {
    const struct {
        const char* what;
        std::array<std::uint8_t, 4> over;   // blue, green, red, alpha (premultiplied)
        std::array<std::uint8_t, 4> under;  // blue, green, red, spare
        std::array<std::uint8_t, 4> out;
    } cases[] = {
        {"nothing drawn leaves the picture", {0, 0, 0, 0}, {10, 20, 30, 0}, {10, 20, 30, 255}},
        {"an opaque drawing hides it", {1, 2, 3, 255}, {10, 20, 30, 7}, {1, 2, 3, 255}},
        {"black at half strength darkens it", {0, 0, 0, 128}, {200, 100, 255, 0}, {100, 50, 127, 255}},
        {"white at half strength over black", {128, 128, 128, 128}, {0, 0, 0, 0}, {128, 128, 128, 255}},
        {"white at half strength over white", {128, 128, 128, 128}, {255, 255, 255, 0}, {255, 255, 255, 255}},
        {"colour beyond its alpha stops at white", {200, 0, 0, 100}, {255, 0, 0, 0}, {255, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 5> out{};
        out[4] = 0x5A;
        compose_over(c.over.data(), c.under.data(), out.data(), 1);
        EXPECT_EQ((std::array<std::uint8_t, 4>{out[0], out[1], out[2], out[3]}), c.out) << c.what;
        EXPECT_EQ(out[4], 0x5A) << c.what << ": written beyond the pixel";
    }
    // What the picture keeps is rounded to the nearest for every strength and value.
    std::vector<std::uint8_t> over;
    std::vector<std::uint8_t> under;
    for (unsigned alpha = 0; alpha < 256; ++alpha) {
        for (unsigned value = 0; value < 256; ++value) {
            over.insert(over.end(), {0, 0, 0, static_cast<std::uint8_t>(alpha)});
            under.insert(under.end(), {static_cast<std::uint8_t>(value), 0, 0, 0});
        }
    }
    std::vector<std::uint8_t> out(over.size());
    compose_over(over.data(), under.data(), out.data(), over.size() / 4);
    std::size_t off = 0;
    for (std::size_t i = 0; i < out.size() / 4; ++i) {
        const double kept = under[4 * i] * (255.0 - over[4 * i + 3]) / 255.0;
        if (out[4 * i] != static_cast<std::uint8_t>(std::lround(kept))) ++off;
    }
    EXPECT_EQ(off, 0u) << "pixels not rounded to the nearest";
}

// The shared segments this process made, as /proc lists them: id and permission bits.
std::vector<std::pair<int, unsigned>> own_segments() {
    std::vector<std::pair<int, unsigned>> found;
    std::ifstream list("/proc/sysvipc/shm");
    std::string line;
    std::getline(list, line);
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        long key = 0;
        int id = 0;
        unsigned perms = 0;
        unsigned long size = 0;
        pid_t creator = 0;
        fields >> key >> id >> std::oct >> perms >> std::dec >> size >> creator;
        if (fields && creator == ::getpid()) found.emplace_back(id, perms);
    }
    return found;
}

class PictureWindowTest : public test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        if (IsSkipped()) return;
        x_ = XOpenDisplay(server_->display().c_str());
        ASSERT_TRUE(x_);
        parent_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 200, 150, 0, 0, 0);
        XMapWindow(x_, parent_);
        XSync(x_, False);
    }
    void TearDown() override {
        if (x_) XCloseDisplay(x_);
    }

    // The parent's pixels as the server has them, with its children's, as "r,g,b" rows.
    std::vector<std::uint8_t> screen(int x, int y, int width, int height) {
        return test::read_window(x_, parent_, {x, y, width, height}).rgb();
    }

    // The parent's pixels once they equal `expected`, showing the window again meanwhile as a
    // frame would (its requests go over a connection of its own, which this one does not wait
    // for); what they are after two seconds otherwise.
    std::vector<std::uint8_t> screen_once(PictureWindow& window, const PixelRect& place,
                                          const std::vector<std::uint8_t>& expected) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            window.show(place, 0, 0);
            XSync(x_, False);
            auto seen = screen(place.left, place.top, place.width(), place.height());
            if (seen == expected || std::chrono::steady_clock::now() > give_up) return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Display* x_ = nullptr;
    Window parent_ = 0;
};

// A picture of 40 x 30 pixels whose every pixel differs.
std::vector<std::uint8_t> gradient() {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 8), 77, 255});
    return rgba;
}

std::vector<std::uint8_t> rgb_of(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    return rgb;
}

TEST_F(PictureWindowTest, ThePicturesMemoryIsTheUsersAloneAndGoesAwayWithTheWindow) {
    auto window = PictureWindow::open(parent_);
    ASSERT_TRUE(window) << "the X server took no shared images";
    ASSERT_TRUE(window->put(40, 30, gradient()));
    const auto segments = own_segments();
    ASSERT_FALSE(segments.empty());
    for (const auto& [id, perms] : segments) {
        EXPECT_EQ(perms & 0777, 0600u) << "segment " << id;
        // Another account cannot map the screen's pixels.
        EXPECT_EXIT(
            {
                if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(99);
                void* mapped = ::shmat(id, nullptr, SHM_RDONLY);
                std::_Exit(mapped == reinterpret_cast<void*>(-1) && errno == EACCES ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "segment " << id;
    }
    window.reset();
    EXPECT_TRUE(own_segments().empty()) << "the segments outlived the window";
}

TEST_F(PictureWindowTest, ThePictureShowsAtItsPlaceAndComesBackAfterBeingCovered) {
    auto window = PictureWindow::open(parent_);
    ASSERT_TRUE(window);
    const auto picture = gradient();
    ASSERT_TRUE(window->put(40, 30, picture));
    const PixelRect place{10, 20, 50, 50};
    EXPECT_EQ(screen_once(*window, place, rgb_of(picture)), rgb_of(picture));

    // A window over it and gone again: the server asks for the picture back, which the next
    // show sends though nothing else changed.
    const Window over = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 120, 120, 0, 0, 0xFFFFFF);
    XMapWindow(x_, over);
    XSync(x_, False);
    XUnmapWindow(x_, over);
    XDestroyWindow(x_, over);
    XSync(x_, False);
    EXPECT_EQ(screen_once(*window, place, rgb_of(picture)), rgb_of(picture));

    window->hide();
    EXPECT_FALSE(window->shown());
}

TEST_F(PictureWindowTest, APictureOfTheWrongSizeIsRefused) {
    auto window = PictureWindow::open(parent_);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->put(40, 30, std::vector<std::uint8_t>(40 * 30 * 4 - 1)));
    EXPECT_FALSE(window->put(0, 30, {}));
    EXPECT_FALSE(window->put(100000, 1, std::vector<std::uint8_t>(100000 * 4)));
    EXPECT_TRUE(window->latest().bytes.empty());
}

// The same picture as `gradient`, in the screen's order.
void write_gradient(std::span<std::uint8_t> bgrx) {
    const auto rgba = gradient();
    ASSERT_EQ(bgrx.size(), rgba.size());
    rgba_to_bgrx(rgba.data(), bgrx.data(), rgba.size() / 4);
}

TEST_F(PictureWindowTest, ImagesOfTheLatestSizeAreLentWrittenInPlaceAndShown) {
    auto window = PictureWindow::open(parent_);
    ASSERT_TRUE(window);
    const auto lender = window->shared();
    EXPECT_FALSE(lender->take(40, 30)) << "nothing of a size before a picture of it";
    ASSERT_TRUE(window->put(40, 30, std::vector<std::uint8_t>(40 * 30 * 4, 9)));
    EXPECT_FALSE(lender->take(41, 30)) << "lent at another size";

    auto first = lender->take(40, 30);
    auto second = lender->take(40, 30);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(lender->take(40, 30)) << "more than two lent at once";
    EXPECT_EQ(first->bytes().size(), 40u * 30 * 4);
    EXPECT_NE(first->bytes().data(), second->bytes().data());
    const auto* shown_before = window->latest().bytes.data();
    EXPECT_NE(first->bytes().data(), shown_before) << "the latest picture's image was lent";
    EXPECT_NE(second->bytes().data(), shown_before) << "the latest picture's image was lent";
    // With two lent a picture still goes the usual way.
    ASSERT_TRUE(window->put(40, 30, std::vector<std::uint8_t>(40 * 30 * 4, 11)));

    // One given back unshown is lent again.
    second.reset();
    auto again = lender->take(40, 30);
    ASSERT_TRUE(again);

    // One written in place is the latest picture, without a copy, and what the screen shows.
    write_gradient(first->bytes());
    const auto* written = first->bytes().data();
    ASSERT_TRUE(window->put_shared(*first));
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(window->latest().bytes.data(), written);
    const PixelRect place{10, 20, 50, 50};
    EXPECT_EQ(screen_once(*window, place, rgb_of(gradient())), rgb_of(gradient()));
    // Shown, it is no longer lent (one more may go out) and is not lent while it is the latest.
    auto third = lender->take(40, 30);
    ASSERT_TRUE(third);
    EXPECT_NE(third->bytes().data(), written);
    EXPECT_NE(again->bytes().data(), written);
}

// The decoder's thread takes, writes and hands over images while the window's thread shows some,
// lets others go and puts pictures of its own between them.
TEST_F(PictureWindowTest, ImagesLentToAnotherThreadComeBackShownOrNotWhileTheWindowPutsItsOwn) {
    auto window = PictureWindow::open(parent_);
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->put(40, 30, gradient()));
    const auto lender = window->shared();
    std::mutex handed_mutex;
    std::deque<SharedPicture> handed;
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread decoder([&] {
        for (int round = 0; written.load() < 200 && round < 200000; ++round) {
            auto lent = lender->take(40, 30);
            if (!lent) {
                std::this_thread::yield();
                continue;
            }
            std::fill(lent->bytes().begin(), lent->bytes().end(), static_cast<std::uint8_t>(round));
            ++written;
            const std::lock_guard lock(handed_mutex);
            handed.push_back(std::move(*lent));
        }
        done = true;
    });
    const PixelRect place{10, 20, 50, 50};
    int shown = 0;
    int own = 0;
    while (!done.load() || !handed.empty()) {
        std::optional<SharedPicture> next;
        {
            const std::lock_guard lock(handed_mutex);
            if (!handed.empty()) {
                next = std::move(handed.front());
                handed.pop_front();
            }
        }
        if (!next) {
            // A frame without a new picture: the window takes in the server's news of the images
            // it has read, which frees them for lending.
            window->show(place, 0, 0);
            std::this_thread::yield();
            continue;
        }
        const int turn = shown + own;
        // A failure leaves the loop (the other thread ends by its count of tries).
        if (turn % 3 == 0) {
            next.reset();  // a newer one came in the same frame
            if (!window->put(40, 30, gradient())) {
                ADD_FAILURE() << "the window's own picture was refused";
                break;
            }
            ++own;
        } else {
            if (!window->put_shared(*next)) {
                ADD_FAILURE() << "a lent image was refused";
                break;
            }
            ++shown;
        }
        window->show(place, 0, 0);
    }
    decoder.join();
    handed.clear();
    EXPECT_EQ(written.load(), 200);
    EXPECT_GT(shown, 0);
    // Every image came back: two may be lent again once the server has read those it was sent.
    std::optional<SharedPicture> one;
    std::optional<SharedPicture> two;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!(one && two) && std::chrono::steady_clock::now() < give_up) {
        window->show(place, 0, 0);
        if (!one) one = lender->take(40, 30);
        if (!two) two = lender->take(40, 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(one && two);
}

TEST_F(PictureWindowTest, AnImageLentByAnotherWindowIsRefusedAndGoesBackToIt) {
    auto window = PictureWindow::open(parent_);
    auto other = PictureWindow::open(parent_);
    ASSERT_TRUE(window && other);
    ASSERT_TRUE(window->put(40, 30, gradient()));
    ASSERT_TRUE(other->put(40, 30, gradient()));
    // Each has one lent, most likely of the same slot in each.
    auto own = window->shared()->take(40, 30);
    auto foreign = other->shared()->take(40, 30);
    ASSERT_TRUE(own && foreign);
    const auto* shown = window->latest().bytes.data();
    EXPECT_FALSE(window->put_shared(*foreign));
    EXPECT_FALSE(foreign->empty()) << "a refused image was taken from its holder";
    EXPECT_EQ(window->latest().bytes.data(), shown);
    foreign.reset();
    // Back with its lender: two may be lent again.
    auto one = other->shared()->take(40, 30);
    auto two = other->shared()->take(40, 30);
    EXPECT_TRUE(one && two);
}

TEST_F(PictureWindowTest, AnImageStillLentWhenTheWindowGoesStaysWritableUntilItIsLetGo) {
    auto window = PictureWindow::open(parent_);
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->put(40, 30, gradient()));
    auto lender = window->shared();
    auto lent = lender->take(40, 30);
    ASSERT_TRUE(lent);
    window.reset();
    // The decoder may be writing into it as the window closes.
    write_gradient(lent->bytes());
    EXPECT_FALSE(lender->take(40, 30)) << "lent after the window went";
    lent.reset();
    lender.reset();
    EXPECT_TRUE(own_segments().empty()) << "the segments outlived the window and its lent images";
}

}  // namespace
}  // namespace corvane::platform
