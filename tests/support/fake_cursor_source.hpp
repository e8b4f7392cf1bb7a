#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "corvane/platform/cursor.hpp"

namespace corvane::test {

// A pointer a test sets: where it is, whether it shows, its shape's handle, and the picture of
// each handle, monochrome AND/XOR masks included (an X server has colour shapes only).
class FakeCursorSource {
public:
    // Every source made here reads this pointer; the test keeps the fake.
    std::unique_ptr<platform::CursorSource> source();

    void set(platform::CursorInfo info);
    void move(std::int32_t x, std::int32_t y);
    void set_showing(bool showing);
    void set_handle(std::uint64_t handle);
    void set_failing(bool failing);
    void set_icon(std::uint64_t handle, platform::CursorIcon icon);
    void forget_icon(std::uint64_t handle);

    // How often a shape's picture was asked for.
    int icon_reads() const;

    Result<platform::CursorInfo> cursor_info();
    std::optional<platform::CursorIcon> cursor_icon(platform::CursorHandle handle);

private:
    mutable std::mutex mutex_;
    platform::CursorInfo info_{true, {}, 0, 0};
    bool failing_ = false;
    std::map<std::uint64_t, platform::CursorIcon> icons_;
    int icon_reads_ = 0;
};

}  // namespace corvane::test
