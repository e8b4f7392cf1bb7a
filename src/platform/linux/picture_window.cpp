#include "linux/picture_window.hpp"

#include <sys/shm.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/base/cpu_features.hpp"
#include "corvane/base/log.hpp"
#include "linux/x11_connection.hpp"
#include "linux/x11_shared_image.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>

namespace corvane::platform {

namespace {

constexpr std::string_view kWindowLog = "corvane::window";

// Larger than any screen: a picture beyond it is refused before memory is asked for.
constexpr std::uint32_t kLargestSide = 16384;

// The shared images: one holds the latest picture, the server may still read another, and the
// decoder may be writing into at most kMostLent of them.
constexpr std::size_t kSlots = 4;
constexpr std::size_t kMostLent = 2;

// The shared images, and the lender of those free for the decoder to write a picture into. The
// window's thread makes, fills and shows them; the lending and giving back happen on any thread.
class Ring final : public SharedPictures {
public:
    struct Slot {
        // The window's thread alone.
        XImage* image = nullptr;
        XShmSegmentInfo segment{};
        // Under the mutex. The memory stays mapped until the slot is made again (never while it
        // is lent) or the ring goes, so that a picture still lent when the window closes is
        // written into memory that is still there.
        std::uint8_t* memory = nullptr;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        // Its rows are width × 4 bytes apart, as a lent picture's are.
        bool lendable = false;
        bool lent = false;
        // The window's thread writes a picture into it.
        bool writing = false;
        // A put of it was sent and its completion has not come back: the server may still read it.
        bool pending = false;
    };

    ~Ring() override {
        for (Slot& slot : slots) {
            if (slot.memory) shmdt(slot.memory);
        }
    }

    std::optional<SharedPicture> take(std::uint32_t width, std::uint32_t height) override {
        const std::lock_guard lock(mutex);
        if (closed) return std::nullopt;
        const auto lent = std::count_if(slots.begin(), slots.end(), [](const Slot& slot) { return slot.lent; });
        if (static_cast<std::size_t>(lent) >= kMostLent) return std::nullopt;
        for (std::size_t i = 0; i < kSlots; ++i) {
            Slot& slot = slots[i];
            if (static_cast<int>(i) == latest || slot.lent || slot.writing || slot.pending || !slot.lendable ||
                !slot.memory || slot.width != width || slot.height != height)
                continue;
            slot.lent = true;
            return SharedPicture(shared_from_this(), i, {slot.memory, std::size_t(width) * height * 4}, width, height);
        }
        return std::nullopt;
    }

    std::mutex mutex;
    std::array<Slot, kSlots> slots{};
    // The slot of the latest picture; written on the window's thread under the mutex.
    int latest = -1;
    // The window has gone: nothing more is lent.
    bool closed = false;

private:
    void give_back(std::size_t slot) override {
        const std::lock_guard lock(mutex);
        if (slot < kSlots) slots[slot].lent = false;
    }
};
using Slot = Ring::Slot;

bool server_order(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
           image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
}

}  // namespace

#if defined(__SSE2__)
namespace {

// Eight pixels at a time: one byte shuffle within each 128-bit half puts blue, green and red in
// place, and the spare byte is set after it. On its own it runs in about two thirds of the SSE2
// form's time, near a plain copy; in the window the pass is mostly bound by the memory it reads
// (the decoder's picture, written on another core) and writes.
__attribute__((target("avx2"))) std::size_t swap_avx2(const std::uint8_t* rgba, std::uint8_t* bgrx,
                                                       std::size_t pixels) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba + 4 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bgrx + 4 * i),
                            _mm256_or_si256(_mm256_shuffle_epi8(value, order), opaque));
    }
    return i;
}

// Four pixels at a time: the same masks and shifts as the scalar form on each 32-bit lane.
std::size_t swap_sse2(const std::uint8_t* rgba, std::uint8_t* bgrx, std::size_t pixels) {
    const __m128i green = _mm_set1_epi32(0x0000FF00);
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i));
        const __m128i blue_down = _mm_and_si128(_mm_srli_epi32(value, 16), low);
        const __m128i red_up = _mm_slli_epi32(_mm_and_si128(value, low), 16);
        const __m128i swapped = _mm_or_si128(_mm_or_si128(_mm_and_si128(value, green), blue_down),
                                             _mm_or_si128(red_up, opaque));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bgrx + 4 * i), swapped);
    }
    return i;
}

}  // namespace
#endif

void rgba_to_bgrx(const std::uint8_t* rgba, std::uint8_t* bgrx, std::size_t pixels, SwapPath path) {
    static_assert(std::endian::native == std::endian::little);
    std::size_t i = 0;
#if defined(__SSE2__)
    if (path == SwapPath::Fastest || (path == SwapPath::Avx2 && !has_avx2())) {
        path = has_avx2() ? SwapPath::Avx2 : SwapPath::Sse2;
    }
    if (path == SwapPath::Avx2) i = swap_avx2(rgba, bgrx, pixels);
    if (path == SwapPath::Sse2) i = swap_sse2(rgba, bgrx, pixels);
#else
    (void)path;
#endif
    for (; i < pixels; ++i) {
        std::uint32_t value = 0;
        std::memcpy(&value, rgba + 4 * i, 4);
        value = (value & 0x0000FF00u) | ((value >> 16) & 0xFFu) | ((value & 0xFFu) << 16) | 0xFF000000u;
        std::memcpy(bgrx + 4 * i, &value, 4);
    }
}

void compose_over(const std::uint8_t* over, const std::uint8_t* under, std::uint8_t* bgrx, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* o = over + 4 * i;
        const std::uint8_t* u = under + 4 * i;
        std::uint8_t* out = bgrx + 4 * i;
        const unsigned keep = 255u - o[3];
        for (int c = 0; c < 3; ++c) {
            // x / 255 rounded, for x up to 255 × 255.
            const unsigned scaled = u[c] * keep + 128u;
            out[c] = static_cast<std::uint8_t>(std::min(255u, o[c] + ((scaled + (scaled >> 8)) >> 8)));
        }
        out[3] = 255;
    }
}

struct PictureWindow::State {
    std::unique_ptr<x11::Connection> connection;
    Window window = 0;
    GC gc = nullptr;
    Visual* visual = nullptr;
    unsigned depth = 0;
    int completion = 0;
    std::shared_ptr<Ring> ring = std::make_shared<Ring>();
    std::array<Slot, kSlots>& slots = ring->slots;
    // How many pictures were put so far.
    std::uint64_t pictures = 0;
    // The size the spare slots could not be made at, not tried again for each picture.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> spares_refused;

    int latest() const { return ring->latest; }
    // What the server shows: which picture, where, from where in it.
    std::uint64_t shown_picture = 0;
    PixelRect place{};
    std::int32_t source_x = -1;
    std::int32_t source_y = -1;
    bool mapped = false;
    bool exposed = false;
    // The covers: each its window, the frame's drawing over the picture there and what it shows
    // (both top row first) with its record of it, where it is.
    struct Cover {
        Window window = 0;
        std::vector<std::uint8_t> overlay;
        std::vector<std::uint8_t> pixels;
        XImage* image = nullptr;
        PixelRect place{};
        bool mapped = false;
        bool exposed = false;

        void free_image() {
            if (!image) return;
            image->data = nullptr;
            XDestroyImage(image);
            image = nullptr;
        }
    };
    std::array<Cover, kCovers> covers{};

    Display* display() const { return connection->get(); }
    bool alive() const { return !connection->lost(); }

    // The cover's pixels: its overlay over the part of the shown picture under it (black where
    // the picture does not reach), sent to the server.
    void put_cover(Cover& cover) {
        const auto width = static_cast<std::size_t>(cover.place.width());
        const auto height = static_cast<std::size_t>(cover.place.height());
        const std::size_t row = width * 4;
        if (!cover.image || cover.overlay.size() != row * height || cover.pixels.size() != row * height) return;
        const Slot* slot = latest() < 0 ? nullptr : &slots[static_cast<std::size_t>(latest())];
        under_row.resize(row);
        for (std::size_t y = 0; y < height; ++y) {
            std::fill(under_row.begin(), under_row.end(), std::uint8_t{0});
            const std::int64_t picture_y = std::int64_t(cover.place.top) + std::int64_t(y) - place.top + source_y;
            if (slot && picture_y >= 0 && picture_y < std::int64_t(slot->height)) {
                const std::int64_t picture_x = std::int64_t(cover.place.left) - place.left + source_x;
                const std::int64_t from = std::max<std::int64_t>(picture_x, 0);
                const std::int64_t to = std::min<std::int64_t>(picture_x + std::int64_t(width), std::int64_t(slot->width));
                if (from < to) {
                    const auto stride = static_cast<std::size_t>(slot->image->bytes_per_line);
                    std::memcpy(under_row.data() + std::size_t(from - picture_x) * 4,
                                slot->image->data + std::size_t(picture_y) * stride + std::size_t(from) * 4,
                                std::size_t(to - from) * 4);
                }
            }
            compose_over(cover.overlay.data() + y * row, under_row.data(), cover.pixels.data() + y * row, width);
        }
        cover.exposed = false;
        XPutImage(display(), cover.window, gc, cover.image, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    }
    // One row of the picture under a cover, black beyond the picture's edge.
    std::vector<std::uint8_t> under_row;

    // Lets the server's and the image's hold of a slot go; its memory goes too unless it is lent
    // (then with the ring). Never for the latest picture's slot.
    void free_slot(Slot& slot) {
        if (slot.image) {
            if (alive() && slot.image->data) XShmDetach(display(), &slot.segment);
            slot.image->data = nullptr;
            XDestroyImage(slot.image);
            slot.image = nullptr;
        }
        slot.segment = {};
        const std::lock_guard lock(ring->mutex);
        if (!slot.lent && slot.memory) {
            shmdt(slot.memory);
            slot.memory = nullptr;
        }
        slot.width = 0;
        slot.height = 0;
        slot.lendable = false;
        slot.pending = false;
    }

    // A shared image of that size in `slot` (one neither lent nor the latest); false when the
    // server cannot take it.
    bool make_slot(Slot& slot, std::uint32_t width, std::uint32_t height) {
        free_slot(slot);
        slot.image = XShmCreateImage(display(), visual, depth, ZPixmap, nullptr, &slot.segment, width, height);
        if (!slot.image) return false;
        if (auto shared = x11::share_image(display(), *slot.image, slot.segment, "the window's picture",
                                           connection->name());
            !shared) {
            log::warn(kWindowLog, "window: {}", shared.error().message());
            XDestroyImage(slot.image);
            slot.image = nullptr;
            slot.segment = {};
            return false;
        }
        const std::lock_guard lock(ring->mutex);
        slot.memory = reinterpret_cast<std::uint8_t*>(slot.image->data);
        slot.width = width;
        slot.height = height;
        slot.lendable = slot.image->bytes_per_line == static_cast<int>(width * 4);
        return true;
    }

    // Waits for the server to finish reading the slots it may still read.
    void wait_for_server() {
        XSync(display(), False);
        take_events();
        const std::lock_guard lock(ring->mutex);
        for (Slot& slot : slots) slot.pending = false;
    }

    // The slots neither lent, being written nor the latest made width × height, so that the
    // decoder can write the next pictures of that size into them.
    void make_spares(std::uint32_t width, std::uint32_t height) {
        if (spares_refused == std::pair(width, height)) return;
        std::vector<std::size_t> remake;
        bool pending = false;
        {
            const std::lock_guard lock(ring->mutex);
            for (std::size_t i = 0; i < kSlots; ++i) {
                Slot& slot = slots[i];
                if (static_cast<int>(i) == ring->latest || slot.lent || slot.writing ||
                    (slot.width == width && slot.height == height))
                    continue;
                slot.writing = true;
                pending = pending || slot.pending;
                remake.push_back(i);
            }
        }
        if (remake.empty()) return;
        if (pending) wait_for_server();
        for (const std::size_t i : remake) {
            if (!make_slot(slots[i], width, height)) spares_refused = std::pair(width, height);
            const std::lock_guard lock(ring->mutex);
            slots[i].writing = false;
        }
    }

    void take_events();
};

std::unique_ptr<PictureWindow> PictureWindow::open(unsigned long parent) {
    const auto refuse = [](std::string_view why) -> std::unique_ptr<PictureWindow> {
        log::info(kWindowLog, "window: pictures are drawn with OpenGL: {}", why);
        return nullptr;
    };
    auto connection = x11::Connection::open();
    if (!connection) return refuse(connection.error().chain_text());
    std::unique_ptr<PictureWindow> opened(new PictureWindow(std::make_unique<State>()));
    State& made = *opened->state_;
    made.connection = std::move(*connection);
    Display* display = made.display();
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display, &major, &minor, &pixmaps)) return refuse("the X server has no MIT-SHM");
    int shape_event = 0;
    int shape_error = 0;
    if (!XShapeQueryExtension(display, &shape_event, &shape_error)) return refuse("the X server has no SHAPE");
    made.completion = XShmGetEventBase(display) + ShmCompletion;

    XWindowAttributes attributes{};
    {
        x11::ErrorTrap trap(display);
        const int got = XGetWindowAttributes(display, static_cast<Window>(parent), &attributes);
        if (trap.error() || !got) return refuse("the window is not there");
    }
    made.visual = attributes.visual;
    made.depth = static_cast<unsigned>(attributes.depth);
    // A first image tells the server's pixel order and whether it takes this process's memory.
    if (!made.make_slot(made.slots[0], 1, 1)) return refuse("the X server takes no shared images from this process");
    if (!server_order(*made.slots[0].image)) {
        return refuse(fmt::format("the window's pixels are not 32-bit BGRX (depth {}, {} bits per pixel)", made.depth,
                                  made.slots[0].image->bits_per_pixel));
    }

    x11::ErrorTrap trap(display);
    XSetWindowAttributes child{};
    // No background: the server leaves what is there until the picture comes; and only
    // exposures, so that the pointer's and the keyboard's events go on to the parent.
    child.background_pixmap = None;
    child.event_mask = ExposureMask;
    child.bit_gravity = NorthWestGravity;
    made.window = XCreateWindow(display, static_cast<Window>(parent), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWBackPixmap | CWEventMask | CWBitGravity, &child);
    // Made after the picture's window, the covers lie above it.
    for (auto& cover : made.covers) {
        cover.window = XCreateWindow(display, static_cast<Window>(parent), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixmap | CWEventMask | CWBitGravity, &child);
    }
    // The pointer is never in them: it stays in the parent, which then knows where it is from its
    // own crossing events (a child the pointer were in would count as the parent left).
    XShapeCombineRectangles(display, made.window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    for (auto& cover : made.covers) {
        XShapeCombineRectangles(display, cover.window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
    made.gc = XCreateGC(display, made.window, 0, nullptr);
    if (const auto error = trap.error()) return refuse(fmt::format("the picture's window was refused: {}", *error));
    return opened;
}

PictureWindow::PictureWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

PictureWindow::~PictureWindow() {
    if (!state_) return;
    State& s = *state_;
    if (s.alive()) {
        if (s.gc) XFreeGC(s.display(), s.gc);
        for (auto& cover : s.covers) {
            if (cover.window) XDestroyWindow(s.display(), cover.window);
        }
        if (s.window) XDestroyWindow(s.display(), s.window);
    }
    for (auto& cover : s.covers) cover.free_image();
    {
        const std::lock_guard lock(s.ring->mutex);
        s.ring->closed = true;
        s.ring->latest = -1;
    }
    for (Slot& slot : s.slots) s.free_slot(slot);
    if (s.alive()) XSync(s.display(), False);
}

void PictureWindow::take_events() { state_->take_events(); }

void PictureWindow::State::take_events() {
    if (!alive()) return;
    Display* shown_on = display();
    while (XPending(shown_on) > 0) {
        XEvent event;
        XNextEvent(shown_on, &event);
        if (event.type == Expose && event.xexpose.window == window) {
            exposed = true;
        } else if (event.type == Expose) {
            for (auto& cover : covers) {
                if (event.xexpose.window == cover.window) cover.exposed = true;
            }
        } else if (event.type == completion) {
            const auto& done = reinterpret_cast<const XShmCompletionEvent&>(event);
            const std::lock_guard lock(ring->mutex);
            for (Slot& slot : slots) {
                if (slot.image && slot.segment.shmseg == done.shmseg) slot.pending = false;
            }
        }
    }
}

std::shared_ptr<SharedPictures> PictureWindow::shared() const { return state_->ring; }

bool PictureWindow::put(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    State& s = *state_;
    if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide ||
        rgba.size() != std::size_t(width) * height * 4 || !s.alive())
        return false;
    // A slot neither lent nor the latest, one the server is done with if there is one: there is
    // always one, since at most kMostLent of the kSlots are lent.
    s.take_events();
    int next = -1;
    bool pending = false;
    {
        const std::lock_guard lock(s.ring->mutex);
        for (std::size_t i = 0; i < kSlots; ++i) {
            const Slot& candidate = s.slots[i];
            if (static_cast<int>(i) == s.latest() || candidate.lent || candidate.writing) continue;
            if (next < 0 || (pending && !candidate.pending)) {
                next = static_cast<int>(i);
                pending = candidate.pending;
            }
        }
        if (next < 0) return false;
        s.slots[static_cast<std::size_t>(next)].writing = true;
    }
    Slot& slot = s.slots[static_cast<std::size_t>(next)];
    // Usually long done: a picture comes a frame or more after the last put of this slot.
    if (pending) s.wait_for_server();
    const auto done_writing = [&] {
        const std::lock_guard lock(s.ring->mutex);
        slot.writing = false;
    };
    if ((slot.width != width || slot.height != height || !slot.image) && !s.make_slot(slot, width, height)) {
        done_writing();
        return false;
    }
    const auto stride = static_cast<std::size_t>(slot.image->bytes_per_line);
    auto* out = reinterpret_cast<std::uint8_t*>(slot.image->data);
    for (std::uint32_t y = 0; y < height; ++y) {
        rgba_to_bgrx(rgba.data() + std::size_t(y) * width * 4, out + std::size_t(y) * stride, width);
    }
    {
        const std::lock_guard lock(s.ring->mutex);
        slot.writing = false;
        s.ring->latest = next;
    }
    ++s.pictures;
    // The pictures after this one may be decoded straight into the other slots.
    s.make_spares(width, height);
    return true;
}

bool PictureWindow::put_shared(SharedPicture& picture) {
    State& s = *state_;
    if (picture.lender() != s.ring.get()) return false;
    if (!s.alive()) {
        // The pictures go the usual way from here, which falls back to OpenGL.
        const std::lock_guard lock(s.ring->mutex);
        s.ring->closed = true;
        return false;
    }
    const std::size_t index = picture.slot();
    {
        const std::lock_guard lock(s.ring->mutex);
        Slot& slot = s.slots[index];
        if (!slot.lent || !slot.image || slot.width != picture.width() || slot.height != picture.height()) return false;
        slot.lent = false;
        s.ring->latest = static_cast<int>(index);
        picture.keep();
    }
    ++s.pictures;
    return true;
}

PictureWindow::Pixels PictureWindow::latest() const {
    const State& s = *state_;
    if (s.latest() < 0) return {};
    const Slot& slot = s.slots[static_cast<std::size_t>(s.latest())];
    const auto stride = static_cast<std::size_t>(slot.image->bytes_per_line);
    return Pixels{.bytes = {reinterpret_cast<const std::uint8_t*>(slot.image->data), stride * slot.height},
                  .width = slot.width,
                  .height = slot.height,
                  .stride = stride};
}

void PictureWindow::show(const PixelRect& place, std::int32_t source_x, std::int32_t source_y) {
    State& s = *state_;
    if (!s.alive() || s.latest() < 0 || place.width() <= 0 || place.height() <= 0) return;
    take_events();
    Display* display = s.display();
    Slot& slot = s.slots[static_cast<std::size_t>(s.latest())];
    bool send = std::exchange(s.exposed, false) || s.shown_picture != s.pictures || source_x != s.source_x ||
                source_y != s.source_y;
    if (place != s.place) {
        XMoveResizeWindow(display, s.window, place.left, place.top, static_cast<unsigned>(place.width()),
                          static_cast<unsigned>(place.height()));
        s.place = place;
        send = true;
    }
    if (!s.mapped) {
        XMapWindow(display, s.window);
        s.mapped = true;
        send = true;
    }
    if (send) {
        const int width = std::min<std::int32_t>(place.width(), static_cast<std::int32_t>(slot.width) - source_x);
        const int height = std::min<std::int32_t>(place.height(), static_cast<std::int32_t>(slot.height) - source_y);
        if (source_x >= 0 && source_y >= 0 && width > 0 && height > 0) {
            XShmPutImage(display, s.window, s.gc, slot.image, source_x, source_y, 0, 0, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), True);
            const std::lock_guard lock(s.ring->mutex);
            slot.pending = true;
        }
        s.shown_picture = s.pictures;
        s.source_x = source_x;
        s.source_y = source_y;
    }
    for (auto& cover : s.covers) {
        if (!cover.mapped || !cover.image) continue;
        // A new picture shows under each cover's overlay; else what the cover showed is put again
        // where it was lost.
        if (send) {
            s.put_cover(cover);
        } else if (std::exchange(cover.exposed, false)) {
            XPutImage(display, cover.window, s.gc, cover.image, 0, 0, 0, 0, static_cast<unsigned>(cover.place.width()),
                      static_cast<unsigned>(cover.place.height()));
        }
    }
    XFlush(display);
}

void PictureWindow::hide() {
    State& s = *state_;
    hide_covers();
    if (!s.mapped || !s.alive()) return;
    XUnmapWindow(s.display(), s.window);
    XFlush(s.display());
    s.mapped = false;
}

bool PictureWindow::shown() const { return state_->mapped; }

void PictureWindow::show_cover(std::size_t which, const PixelRect& place, std::span<const std::uint8_t> overlay_bottom_up) {
    State& s = *state_;
    const auto width = static_cast<std::size_t>(std::max(place.width(), 0));
    const auto height = static_cast<std::size_t>(std::max(place.height(), 0));
    if (!s.alive() || which >= kCovers || width == 0 || height == 0 || overlay_bottom_up.size() != width * height * 4)
        return;
    take_events();
    Display* display = s.display();
    auto& cover = s.covers[which];
    const std::size_t row = width * 4;
    if (place.width() != cover.place.width() || place.height() != cover.place.height() || !cover.image) {
        cover.free_image();
        cover.pixels.assign(row * height, 0);
        cover.image = XCreateImage(display, s.visual, s.depth, ZPixmap, 0, reinterpret_cast<char*>(cover.pixels.data()),
                                   static_cast<unsigned>(width), static_cast<unsigned>(height), 32, static_cast<int>(row));
        if (!cover.image) return;
    }
    cover.overlay.resize(row * height);
    for (std::size_t y = 0; y < height; ++y) {
        std::memcpy(cover.overlay.data() + y * row, overlay_bottom_up.data() + (height - 1 - y) * row, row);
    }
    if (place != cover.place) {
        XMoveResizeWindow(display, cover.window, place.left, place.top, static_cast<unsigned>(width),
                          static_cast<unsigned>(height));
        cover.place = place;
    }
    if (!cover.mapped) {
        XMapWindow(display, cover.window);
        cover.mapped = true;
    }
    s.put_cover(cover);
    XFlush(display);
}

void PictureWindow::hide_covers(std::size_t which) {
    State& s = *state_;
    if (!s.alive()) return;
    bool any = false;
    for (std::size_t n = which; n < kCovers; ++n) {
        auto& cover = s.covers[n];
        if (!cover.mapped) continue;
        XUnmapWindow(s.display(), cover.window);
        cover.mapped = false;
        any = true;
    }
    if (any) XFlush(s.display());
}

}  // namespace corvane::platform
