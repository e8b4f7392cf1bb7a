#include "linux/synthetic_pen_linux.hpp"

#include <mutex>

namespace corvane::platform {
namespace {

struct PenJournal {
    std::mutex mutex;
    SyntheticPenRecord record;
};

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
        all.record.frames.push_back(frame);
        return {};
    }
};

}  // namespace

Result<std::unique_ptr<SyntheticPen>> create_synthetic_pen() {
    auto& all = pen_journal();
    const std::lock_guard lock(all.mutex);
    if (all.record.refuse_devices) return fail("no synthetic pen device on this system");
    ++all.record.devices_made;
    return std::unique_ptr<SyntheticPen>(std::make_unique<RecordedPen>());
}

SyntheticPenRecord read_synthetic_pen_record() {
    auto& all = pen_journal();
    const std::lock_guard lock(all.mutex);
    return all.record;
}

void reset_synthetic_pen_record(SyntheticPenRecord start) {
    auto& all = pen_journal();
    const std::lock_guard lock(all.mutex);
    all.record = std::move(start);
}

}  // namespace corvane::platform
