/*
 * Hands out a pen that injects frames, either a real uinput tablet or a recorded one that only
 * keeps notes. A journal shared by the whole process and guarded by its mutex decides which:
 * create_synthetic_pen looks at it first and opens uinput only when no recording is on. Recorded
 * pens write their frames and destruction to that same journal, which read_synthetic_pen_record
 * copies out.
 */
#include "linux/synthetic_pen_linux.hpp"

#include <algorithm>
#include <mutex>

#include "corvane/platform/monitors.hpp"
#include "linux/uinput_pen.hpp"

namespace corvane::platform {
namespace {

struct PenJournal {
    std::mutex mutex;
    bool recording = false;
    SyntheticPenRecord record;
};

// Built on first use, which C++ makes thread-safe, so it doesn't depend on the order in which
// other statics start.
PenJournal& pen_journal() {
    static PenJournal instance;
    return instance;
}

class RecordedPen final : public SyntheticPen {
public:
    ~RecordedPen() override {
        auto& all = pen_journal();
        const std::lock_guard lock(all.mutex);
        ++all.record.devices_destroyed;
    }

    Status inject(const PenPointerInput& frame) override {
        auto& all = pen_journal();
        const std::lock_guard lock(all.mutex);
        if (all.record.refuse_frames) return fail("the pen frame was refused");
        auto& frames = all.record.frames;
        // The oldest frame makes room: with 4096 kept, the next one drops the first and the size
        // stays 4096.
        if (frames.size() == kKeptPenFrames) frames.erase(frames.begin());
        frames.push_back(frame);
        return {};
    }
};

// The virtual screen the pen's pixels are relative to: every monitor's rectangle joined.
Result<std::pair<std::int32_t, std::int32_t>> virtual_screen_size() {
    auto monitors = list_monitors();
    if (!monitors) return std::unexpected(monitors.error());
    if (monitors->empty()) return fail("no monitors");
    std::int32_t left = monitors->front().left, top = monitors->front().top;
    std::int32_t right = monitors->front().right, bottom = monitors->front().bottom;
    for (const auto& monitor : *monitors) {
        left = std::min(left, monitor.left);
        top = std::min(top, monitor.top);
        right = std::max(right, monitor.right);
        bottom = std::max(bottom, monitor.bottom);
    }
    // Monitors left of or above the first have negative edges, so this is a span, not the largest
    // right edge: -1280..0 beside 0..1920 gives a width of 3200.
    return std::pair{right - left, bottom - top};
}

}  // namespace

Result<std::unique_ptr<SyntheticPen>> create_synthetic_pen() {
    {
        auto& all = pen_journal();
        const std::lock_guard lock(all.mutex);
        if (all.recording) {
            if (all.record.refuse_devices) return fail("no synthetic pen device on this system");
            ++all.record.devices_made;
            return std::unique_ptr<SyntheticPen>(std::make_unique<RecordedPen>());
        }
    }
    auto maker = open_uinput();
    if (!maker) return std::unexpected(maker.error().context("no virtual pen tablet"));
    const auto screen = virtual_screen_size();
    if (!screen) return std::unexpected(screen.error().context("no screen for a pen tablet"));
    auto device = make_uinput_device(std::move(*maker), pen_tablet_description(screen->first, screen->second));
    if (!device) return std::unexpected(device.error().context("no virtual pen tablet"));
    return make_tablet_pen(std::move(*device), screen->first, screen->second);
}

SyntheticPenRecord read_synthetic_pen_record() {
    auto& all = pen_journal();
    const std::lock_guard lock(all.mutex);
    // The copy is made before the lock is released, so no pen can change it halfway.
    return all.record;
}

SyntheticPenRecording::SyntheticPenRecording(SyntheticPenRecord start) { restart(std::move(start)); }

SyntheticPenRecording::~SyntheticPenRecording() {
    auto& all = pen_journal();
    const std::lock_guard lock(all.mutex);
    // Both change under one lock, so create_synthetic_pen never sees a cleared record while
    // recording is still on.
    all.recording = false;
    all.record = {};
}

void SyntheticPenRecording::restart(SyntheticPenRecord start) {
    auto& all = pen_journal();
    const std::lock_guard lock(all.mutex);
    all.recording = true;
    all.record = std::move(start);
}

}  // namespace corvane::platform
