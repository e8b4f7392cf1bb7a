#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/display_system.hpp"
#include "video/capture_clock.hpp"

// A desktop for capture tests where X11 cannot serve: FP16 images, identical images, lost access,
// failing set-ups and exact timing. Everything runs on a virtual clock that only the frame source
// moves on (by its waits and sleeps), so pacing, pauses and frame numbers are checked in virtual
// time, deterministically and at full speed.
namespace corvane::test {

// Virtual time. A frame source that waits past the end of time parks there until the test calls
// `finish` (or, in a sleep, until its stop flag is set; or after a minute of real time), so the
// test can look at what happened while nothing moves.
class VirtualClock final : public host::CaptureClock {
public:
    explicit VirtualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));

    TimePoint now() override;
    // The Unix time at the start, 1,700,000,000 s, plus the virtual time since.
    std::uint64_t unix_time_us() override;
    void sleep_until(TimePoint deadline, const host::StopFlag& stop) override;

    TimePoint start() const { return start_; }
    // Moves time on to `to` (never back), running the actions due on the way. Past the end, time
    // stops at the end, the caller parks until `finish` (or `stop`, when given) and gets false.
    bool advance_to(TimePoint to, const host::StopFlag* stop = nullptr);
    // Runs `action` when time reaches `at`, on the thread that moves time on.
    void at(TimePoint at, std::function<void()> action);
    void end_at(TimePoint end);
    // Waits (real time, at most a minute) until a frame source parks at the end of time.
    bool wait_parked();
    // Releases the parked source; from now on time stands at the end and nothing parks.
    void finish();

private:
    const TimePoint start_;
    std::mutex mutex_;
    std::condition_variable changed_;
    TimePoint now_;
    std::optional<TimePoint> end_;
    std::vector<std::pair<TimePoint, std::function<void()>>> actions_;  // in time order
    bool parked_ = false;
    bool finished_ = false;
};

// What one display shows over time.
struct SyntheticEvent {
    enum class Kind {
        Changed,  // a new picture
        Same,  // the picture again, unchanged
        Pointer,  // only the pointer moved
        Lost,  // the duplication's access is lost
        Failed,  // the duplication fails
    };
    std::chrono::steady_clock::duration at;  // since the clock's start
    Kind kind = Kind::Changed;
    bool pointer_visible = true;
};

// A display of a synthetic display system. Its pictures are `width` x `height` in `format` (BGRA,
// or FP16 as an HDR desktop gives them); each picture has a number, the count of changed pictures
// so far, drawn into its first bytes and at every sampled row. Images can also be painted whole.
class SyntheticScreen {
public:
    SyntheticScreen(VirtualClock& clock, std::string device_name, std::uint32_t width, std::uint32_t height);

    // Later events, in time order.
    void add(SyntheticEvent event);
    // `count` events of one kind, `period` apart from `first`.
    void add_every(std::chrono::steady_clock::duration first, std::chrono::steady_clock::duration period, int count,
                   SyntheticEvent::Kind kind);
    void set_format(platform::TextureFormat format);
    // Paints each picture from now on: called with the picture's bytes and its number.
    void set_painter(std::function<void(platform::GraphicsTexture&, std::uint32_t)> painter);
    // Each new duplication in turn loses its access this long after it started; later ones keep
    // it. (Set-ups that fail count too.)
    void add_runs(std::initializer_list<std::chrono::steady_clock::duration> runs);
    // The next `count` set-ups fail (the display is switching, say); -1: all from now on.
    void fail_setups(int count);
    void set_hdr_unsupported(bool unsupported);

    // When each duplication started (virtual time since the clock's start), and how many set-ups
    // were refused.
    std::vector<std::chrono::steady_clock::duration> setups() const;
    int refused_setups() const;

    const std::string& device_name() const { return device_name_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    std::expected<std::unique_ptr<platform::DesktopDuplication>, platform::DuplicationFailure> duplicate(bool hdr);

private:
    friend class SyntheticDuplication;

    std::shared_ptr<platform::GraphicsTexture> picture(std::uint32_t number);

    VirtualClock& clock_;
    const std::string device_name_;
    const std::uint32_t width_;
    const std::uint32_t height_;
    mutable std::mutex mutex_;
    std::deque<SyntheticEvent> events_;
    std::uint32_t picture_number_ = 0;
    platform::TextureFormat format_ = platform::TextureFormat::Bgra8;
    std::function<void(platform::GraphicsTexture&, std::uint32_t)> painter_;
    std::deque<std::chrono::steady_clock::duration> runs_;
    int failing_setups_ = 0;
    bool hdr_unsupported_ = false;
    std::vector<std::chrono::steady_clock::duration> setups_;
    int refused_ = 0;
};

// One adapter ("Synthetic adapter", LUID 0:42) with the screens as its outputs, side by side.
class SyntheticDisplaySystem final : public platform::DisplaySystem {
public:
    explicit SyntheticDisplaySystem(std::vector<std::shared_ptr<SyntheticScreen>> screens);

    Result<std::unique_ptr<platform::DisplayFactory>> create_factory() override;
    Result<std::vector<platform::DisplayPath>> active_paths() override;
    Result<platform::AdvancedColour> advanced_colour(const platform::DisplayPath&) override;
    Result<double> sdr_white_nits(const platform::DisplayPath&) override { return 80.0; }
    platform::DisplayCallResult<void> set_advanced_colour(const platform::DisplayPath&, bool) override;
    platform::DisplayCallResult<void> change_display_mode(std::string_view, std::uint32_t, std::uint32_t,
                                                          std::uint32_t) override;

    // Hides a screen from the system: finding its output fails from now on.
    void unplug(const std::string& device_name);

private:
    std::vector<std::shared_ptr<SyntheticScreen>> screens_;
    std::mutex mutex_;
    std::vector<std::string> unplugged_;
};

}  // namespace corvane::test
