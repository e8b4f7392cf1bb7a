/*
 * Simulates displays that are captured in virtual time. A display system builds a factory, an
 * adapter and outputs over shared screens, and an output's `duplicate` call ends in the screen,
 * which makes a duplication bound to its own event queue. Each wait in that duplication moves the
 * clock to the next event or to the deadline, then turns the event into a frame or an error. Clock
 * and screen have a mutex each, and the screen's is released before the clock moves, because the
 * clock runs test actions that may call back into the screen.
 */
#include "support/synthetic_desktop.hpp"

#include <algorithm>
#include <cstring>

#include "linux/memory_texture.hpp"

namespace corvane::test {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

VirtualClock::VirtualClock(TimePoint start) : start_(start), now_(start) {}

VirtualClock::TimePoint VirtualClock::now() {
    const std::lock_guard lock(mutex_);
    return now_;
}

// Only the time since the start counts: 1.5 s after it the result is 1,700,000,001,500,000.
std::uint64_t VirtualClock::unix_time_us() {
    const std::lock_guard lock(mutex_);
    constexpr std::uint64_t kStart = 1'700'000'000'000'000;
    return kStart + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_).count());
}

// A sleep passes its stop flag on, so setting the flag frees a caller parked at the end of time;
// the waits of a duplication pass none.
void VirtualClock::sleep_until(TimePoint deadline, const host::StopFlag& stop) { advance_to(deadline, &stop); }

// Each pass of the loop either runs one due action or finishes the move. With time at 0, an action
// at 30 ms and `to` at 50 ms, time goes to 30, the action runs and sees 30, then time goes to 50
// and the result is true.
bool VirtualClock::advance_to(TimePoint to, const host::StopFlag* stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Worked out again on every pass, since an action may have set a new end while the mutex
        // was free.
        const bool past_end = end_ && to > *end_;
        const TimePoint target = past_end ? *end_ : to;
        if (!actions_.empty() && actions_.front().first <= target) {
            auto [when, action] = std::move(actions_.front());
            // The action leaves the list before it runs, so it can't run twice and may itself add
            // others.
            actions_.erase(actions_.begin());
            // An action added for a moment already past runs late, at the present time; time
            // doesn't go back for it.
            now_ = std::max(now_, when);
            // Actions run without the mutex, which isn't recursive: one that calls `now`, `at` or
            // `end_at` would otherwise block on its own thread.
            lock.unlock();
            action();
            lock.lock();
            continue;
        }
        now_ = std::max(now_, target);
        if (!past_end) return true;
        if (finished_) return false;
        parked_ = true;
        changed_.notify_all();
        // A test that failed before it called `finish` must not hang: time ends for good after a
        // minute of real time.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!finished_ && !(stop && stop->is_set())) {
            if (std::chrono::steady_clock::now() >= give_up) finished_ = true;
            // Setting the stop flag doesn't notify this condition, so the wait wakes every 2 ms to
            // look at the flag and at the real-time limit.
            changed_.wait_for(lock, 2ms);
        }
        // After a stop `finished_` is still false, so the next move past the end parks again;
        // after `finish` or the limit it returns at once.
        parked_ = false;
        return false;
    }
}

void VirtualClock::at(TimePoint when, std::function<void()> action) {
    const std::lock_guard lock(mutex_);
    // The search finds the place after all entries of the same time, so actions due together run
    // in the order they were added.
    const auto place = std::upper_bound(actions_.begin(), actions_.end(), when,
                                        [](TimePoint t, const auto& entry) { return t < entry.first; });
    actions_.insert(place, {when, std::move(action)});
}

void VirtualClock::end_at(TimePoint end) {
    const std::lock_guard lock(mutex_);
    end_ = end;
}

// True only while a caller is parked, so it belongs before `finish`; false means that none parked
// within the limit.
bool VirtualClock::wait_parked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return parked_; });
}

void VirtualClock::finish() {
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

namespace {

// Every call to the duplication takes this long, as real calls do: a wait of 0 still lets time on.
constexpr auto kCallCost = 100us;

// Repeats four bytes over the whole texture: the low 24 bits of the number, lowest byte first,
// then 0x40. Number 258 gives 2, 1, 0, 0x40. Numbers that differ only above bit 23 look the same.
void number_picture(platform::GraphicsTexture& texture, std::uint32_t number) {
    auto bytes = texture.bytes();
    const std::uint8_t fill[4] = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                                  static_cast<std::uint8_t>(number >> 16), 0x40};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = fill[i % 4];
}

}  // namespace

// Stands outside the unnamed namespaces because `SyntheticScreen` befriends a class of this name
// in `corvane::test`; inside one it would be another class, without access to the screen's private
// members.
class SyntheticDuplication final : public platform::DesktopDuplication {
public:
    SyntheticDuplication(SyntheticScreen& screen, std::optional<VirtualClock::TimePoint> lost_at)
        : screen_(screen), lost_at_(lost_at) {}

    std::expected<platform::DuplicatedFrame, platform::AcquireFailure> acquire_next_frame(
        std::chrono::milliseconds timeout) override {
        auto& clock = screen_.clock_;
        const auto now = clock.now();
        // A timeout of 0 becomes 100 us and one of 16 ms stays as it is, so a caller that polls
        // without waiting still reaches later events.
        const auto deadline = now + std::max<Duration>(timeout, kCallCost);
        std::unique_lock lock(screen_.mutex_);
        // The first call gives the current picture at once, without moving time or taking an
        // event, so a new duplication starts with a whole image.
        if (first_) {
            first_ = false;
            const auto number = screen_.picture_number_;
            // `picture` takes the same mutex, so it has to be free before the call.
            lock.unlock();
            return platform::DuplicatedFrame{now, true, true, screen_.picture(number)};
        }
        std::optional<VirtualClock::TimePoint> event_at;
        if (!screen_.events_.empty()) event_at = clock.start() + screen_.events_.front().at;
        // At equal times the loss wins and the event stays queued for a later duplication.
        const bool lost_first = lost_at_ && (!event_at || *lost_at_ <= *event_at);
        const auto next = lost_first ? lost_at_ : event_at;
        // An event exactly at the deadline still counts. From 10 ms with a timeout of 5 ms, one at
        // 15 ms is delivered, while one at 16 ms gives a timeout with time at 15 ms.
        if (!next || *next > deadline) {
            lock.unlock();
            clock.advance_to(deadline);
            return timed_out();
        }
        lock.unlock();
        // An event that is already overdue is handed out now. If the end of time comes first, the
        // call times out and the event stays queued, since it is taken only below.
        if (!clock.advance_to(std::max(now, *next))) return timed_out();
        if (lost_first)
            return std::unexpected(platform::AcquireFailure{platform::AcquireStatus::AccessLost, Error("access lost")});
        lock.lock();
        const auto event = screen_.events_.front();
        screen_.events_.pop_front();
        // `Same` leaves the number alone, so the painter is asked for the same picture again, in a
        // new texture.
        if (event.kind == SyntheticEvent::Kind::Changed) screen_.picture_number_ += 1;
        const auto number = screen_.picture_number_;
        lock.unlock();
        // The frame carries the time it was delivered: an event for 20 ms fetched at 25 ms is
        // stamped 25 ms.
        const auto present = std::max(now, *next);
        switch (event.kind) {
        case SyntheticEvent::Kind::Changed:
        case SyntheticEvent::Kind::Same:
            return platform::DuplicatedFrame{present, false, event.pointer_visible, screen_.picture(number)};
        case SyntheticEvent::Kind::Pointer:
            return platform::DuplicatedFrame{std::nullopt, true, event.pointer_visible, nullptr};
        case SyntheticEvent::Kind::Lost:
            return std::unexpected(platform::AcquireFailure{platform::AcquireStatus::AccessLost, Error("access lost")});
        case SyntheticEvent::Kind::Failed:
            break;
        }
        return std::unexpected(platform::AcquireFailure{platform::AcquireStatus::Failed, Error("the duplication broke")});
    }

    void release_frame() override {}

private:
    static std::unexpected<platform::AcquireFailure> timed_out() {
        return std::unexpected(platform::AcquireFailure{platform::AcquireStatus::WaitTimeout, Error("no change")});
    }

    // A plain reference: the screen has to outlive its duplications.
    SyntheticScreen& screen_;
    // Empty when no run was queued. Once this time has passed and no earlier event is left, each
    // further call reports the loss again.
    const std::optional<VirtualClock::TimePoint> lost_at_;
    bool first_ = true;
};

SyntheticScreen::SyntheticScreen(VirtualClock& clock, std::string device_name, std::uint32_t width,
                                 std::uint32_t height)
    : clock_(clock), device_name_(std::move(device_name)), width_(width), height_(height), painter_(number_picture) {}

void SyntheticScreen::add(SyntheticEvent event) {
    const std::lock_guard lock(mutex_);
    // Events of the same time keep the order in which they were added.
    const auto place = std::upper_bound(events_.begin(), events_.end(), event.at,
                                        [](Duration at, const SyntheticEvent& e) { return at < e.at; });
    events_.insert(place, event);
}

// A first of 10 ms, a period of 5 ms and a count of 3 give events at 10, 15 and 20 ms. `add` locks
// for each one, so the mutex must not be held here.
void SyntheticScreen::add_every(Duration first, Duration period, int count, SyntheticEvent::Kind kind) {
    for (int i = 0; i < count; ++i) add({first + i * period, kind});
}

void SyntheticScreen::set_format(platform::TextureFormat format) {
    const std::lock_guard lock(mutex_);
    format_ = format;
}

void SyntheticScreen::set_painter(std::function<void(platform::GraphicsTexture&, std::uint32_t)> painter) {
    const std::lock_guard lock(mutex_);
    painter_ = std::move(painter);
}

void SyntheticScreen::add_runs(std::initializer_list<Duration> runs) {
    const std::lock_guard lock(mutex_);
    runs_.insert(runs_.end(), runs);
}

void SyntheticScreen::fail_setups(int count) {
    const std::lock_guard lock(mutex_);
    failing_setups_ = count;
}

void SyntheticScreen::set_hdr_unsupported(bool unsupported) {
    const std::lock_guard lock(mutex_);
    hdr_unsupported_ = unsupported;
}

std::vector<Duration> SyntheticScreen::setups() const {
    const std::lock_guard lock(mutex_);
    return setups_;
}

int SyntheticScreen::refused_setups() const {
    const std::lock_guard lock(mutex_);
    return refused_;
}

// Copies the painter and format under the mutex but paints without it, so a painter may call the
// screen's own methods. Each call makes a new texture, so frames never share pixels.
std::shared_ptr<platform::GraphicsTexture> SyntheticScreen::picture(std::uint32_t number) {
    std::function<void(platform::GraphicsTexture&, std::uint32_t)> painter;
    platform::TextureFormat format;
    {
        const std::lock_guard lock(mutex_);
        painter = painter_;
        format = format_;
    }
    auto texture = std::make_shared<platform::MemoryTexture>(platform::TextureDescription{width_, height_, format});
    painter(*texture, number);
    return texture;
}

std::expected<std::unique_ptr<platform::DesktopDuplication>, platform::DuplicationFailure> SyntheticScreen::duplicate(
    bool hdr) {
    // Read before the screen's mutex is taken, so the two mutexes are never held together here.
    const auto now = clock_.now();
    const std::lock_guard lock(mutex_);
    const auto refuse = [&](bool unsupported, const char* why) {
        refused_ += 1;
        return std::unexpected(platform::DuplicationFailure{unsupported, Error(why)});
    };
    // Checked first, so an HDR refusal doesn't use up one of the planned failures.
    if (hdr && hdr_unsupported_) return refuse(true, "no HDR duplication here");
    if (failing_setups_ != 0) {
        // A negative count is never lowered, which is what makes it last.
        if (failing_setups_ > 0) failing_setups_ -= 1;
        return refuse(false, "the desktop is switching");
    }
    // What changed while nobody duplicated is simply the picture now.
    while (!events_.empty() && clock_.start() + events_.front().at <= now) {
        if (events_.front().kind == SyntheticEvent::Kind::Changed) picture_number_ += 1;
        events_.pop_front();
    }
    setups_.push_back(now - clock_.start());
    std::optional<VirtualClock::TimePoint> lost_at;
    // Refused set-ups have returned by now, so only a successful one takes a run.
    if (!runs_.empty()) {
        lost_at = now + runs_.front();
        runs_.pop_front();
    }
    return std::make_unique<SyntheticDuplication>(*this, lost_at);
}

namespace {

class SyntheticOutput final : public platform::DisplayOutput {
public:
    SyntheticOutput(std::shared_ptr<SyntheticScreen> screen, std::int32_t left)
        : screen_(std::move(screen)), left_(left) {}

    Result<platform::OutputDescription> describe() const override {
        platform::OutputDescription d;
        d.device_name = screen_->device_name();
        d.left = left_;
        d.right = left_ + static_cast<std::int32_t>(screen_->width());
        d.bottom = static_cast<std::int32_t>(screen_->height());
        d.primary = left_ == 0;
        d.effective_dpi = 96;
        d.refresh_hz = 60;
        return d;
    }

    std::expected<std::unique_ptr<platform::DesktopDuplication>, platform::DuplicationFailure> duplicate(
        platform::GraphicsDevice&, bool hdr) override {
        return screen_->duplicate(hdr);
    }

private:
    std::shared_ptr<SyntheticScreen> screen_;
    std::int32_t left_;
};

class SyntheticAdapter final : public platform::GraphicsAdapter {
public:
    explicit SyntheticAdapter(std::vector<std::shared_ptr<platform::DisplayOutput>> outputs)
        : outputs_(std::move(outputs)) {}
    Result<platform::AdapterDescription> describe() const override {
        return platform::AdapterDescription{"Synthetic adapter", {0, 42}};
    }
    std::shared_ptr<platform::DisplayOutput> output(std::uint32_t index) const override {
        // Null past the last output, as the factory gives null past its one adapter, so a caller
        // counting up knows where to stop.
        return index < outputs_.size() ? outputs_[index] : nullptr;
    }

private:
    std::vector<std::shared_ptr<platform::DisplayOutput>> outputs_;
};

class SyntheticFactory final : public platform::DisplayFactory {
public:
    explicit SyntheticFactory(std::shared_ptr<platform::GraphicsAdapter> adapter) : adapter_(std::move(adapter)) {}
    std::shared_ptr<platform::GraphicsAdapter> adapter(std::uint32_t index) const override {
        return index == 0 ? adapter_ : nullptr;
    }

private:
    std::shared_ptr<platform::GraphicsAdapter> adapter_;
};

platform::DisplayCallFailure refused() {
    return platform::DisplayCallFailure{platform::kDisplayCallNotSupported, Error("not on a synthetic display")};
}

}  // namespace

SyntheticDisplaySystem::SyntheticDisplaySystem(std::vector<std::shared_ptr<SyntheticScreen>> screens)
    : screens_(std::move(screens)) {}

// Each factory is a snapshot: a later `unplug` shows only in factories created after it.
Result<std::unique_ptr<platform::DisplayFactory>> SyntheticDisplaySystem::create_factory() {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<platform::DisplayOutput>> outputs;
    std::int32_t left = 0;
    for (const auto& screen : screens_) {
        if (std::find(unplugged_.begin(), unplugged_.end(), screen->device_name()) == unplugged_.end())
            outputs.push_back(std::make_shared<SyntheticOutput>(screen, left));
        // A hidden screen keeps its space, so the others don't move. With widths 1920 and 1280 and
        // the first unplugged, the second still starts at 1920 and no output is primary.
        left += static_cast<std::int32_t>(screen->width());
    }
    return std::make_unique<SyntheticFactory>(std::make_shared<SyntheticAdapter>(std::move(outputs)));
}

// Unplugged screens are still listed here; only their outputs disappear from the factory.
Result<std::vector<platform::DisplayPath>> SyntheticDisplaySystem::active_paths() {
    std::vector<platform::DisplayPath> paths;
    std::uint32_t id = 0;
    for (const auto& screen : screens_) paths.push_back({screen->device_name(), "Synthetic", {0, 42}, ++id});
    return paths;
}

Result<platform::AdvancedColour> SyntheticDisplaySystem::advanced_colour(const platform::DisplayPath&) {
    return platform::AdvancedColour{true, true};
}

platform::DisplayCallResult<void> SyntheticDisplaySystem::set_advanced_colour(const platform::DisplayPath&, bool) {
    return std::unexpected(refused());
}

platform::DisplayCallResult<void> SyntheticDisplaySystem::change_display_mode(std::string_view, std::uint32_t,
                                                                              std::uint32_t, std::uint32_t) {
    return std::unexpected(refused());
}

void SyntheticDisplaySystem::unplug(const std::string& device_name) {
    const std::lock_guard lock(mutex_);
    unplugged_.push_back(device_name);
}

}  // namespace corvane::test
