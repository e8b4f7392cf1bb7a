/*
 * Checks how displays are numbered, listed, sorted, found again and changed, without a real
 * screen. Tests that need displays fill the fields of FakeDisplaySystem, pass it to the function
 * under test and compare the answer or error text. The fake copies its adapters into a new factory
 * for each create_factory call, so changing the fields between two calls plays displays coming and
 * going. Its two setters note a call before answering it, which shows both what was asked and how
 * a refusal is passed on.
 */
#include <gtest/gtest.h>

#include "corvane/platform/monitors.hpp"

namespace corvane::platform {
namespace {

// Display views a test sets up whole: adapters with outputs, paths, and the answers of calls.
class FakeDisplaySystem final : public DisplaySystem {
public:
    struct Adapter {
        // Descriptions are results, so a test can make a single adapter or output fail while the
        // others answer.
        Result<AdapterDescription> description;
        std::vector<Result<OutputDescription>> outputs;
    };

    std::vector<Adapter> adapters;
    // When set, no factory is made and the adapters are not looked at.
    std::optional<Error> factory_error;
    Result<std::vector<DisplayPath>> paths = std::vector<DisplayPath>{};
    // While set, both setters answer with this failure.
    std::optional<DisplayCallFailure> refusal;
    // What the setters were asked, in order, refused calls included.
    std::vector<std::string> calls;

    Result<std::unique_ptr<DisplayFactory>> create_factory() override {
        if (factory_error) return fail(*factory_error);
        // The factory holds its own copies, so one already handed out does not change when a test
        // edits the adapters.
        return std::make_unique<Factory>(adapters);
    }
    Result<std::vector<DisplayPath>> active_paths() override { return paths; }
    Result<AdvancedColour> advanced_colour(const DisplayPath&) override { return AdvancedColour{}; }
    Result<double> sdr_white_nits(const DisplayPath&) override { return 80.0; }
    DisplayCallResult<void> set_advanced_colour(const DisplayPath& path, bool on) override {
        calls.push_back(fmt::format("hdr {} {}", path.target_id, on));
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
    DisplayCallResult<void> change_display_mode(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                std::uint32_t refresh_hz) override {
        calls.push_back(fmt::format("mode {} {}x{}@{}", name, width, height, refresh_hz));
        if (refusal) return std::unexpected(*refusal);
        return {};
    }

private:
    struct Output final : DisplayOutput {
        explicit Output(Result<OutputDescription> d) : description(std::move(d)) {}
        Result<OutputDescription> describe() const override { return description; }
        Result<OutputDescription> description;
    };
    struct GpuAdapter final : GraphicsAdapter {
        explicit GpuAdapter(const Adapter& a) : description(a.description) {
            for (const auto& o : a.outputs) outputs.push_back(std::make_shared<Output>(o));
        }
        Result<AdapterDescription> describe() const override { return description; }
        // Null past the last index is how a caller that counts upwards learns there are no more
        // outputs; the factory does the same for adapters.
        std::shared_ptr<DisplayOutput> output(std::uint32_t index) const override {
            return index < outputs.size() ? outputs[index] : nullptr;
        }
        Result<AdapterDescription> description;
        std::vector<std::shared_ptr<DisplayOutput>> outputs;
    };
    struct Factory final : DisplayFactory {
        explicit Factory(const std::vector<Adapter>& all) {
            for (const auto& a : all) adapters.push_back(std::make_shared<GpuAdapter>(a));
        }
        std::shared_ptr<GraphicsAdapter> adapter(std::uint32_t index) const override {
            return index < adapters.size() ? adapters[index] : nullptr;
        }
        std::vector<std::shared_ptr<GpuAdapter>> adapters;
    };
};

// A 1920x1080 output at 96 dpi, which the list shows at scale 1.0. The right and bottom edges
// follow from the corner, so a left of -1920 gives a right of 0.
OutputDescription output(std::string device_name, std::int32_t left, std::int32_t top = 0) {
    OutputDescription o;
    o.device_name = std::move(device_name);
    o.left = left;
    o.top = top;
    o.right = left + 1920;
    o.bottom = top + 1080;
    o.effective_dpi = 96;
    o.primary = false;
    o.refresh_hz = 60;
    return o;
}

// All adapters made here share one LUID, so tests tell them apart by name or index.
FakeDisplaySystem::Adapter adapter(std::string name, std::vector<Result<OutputDescription>> outputs) {
    return {AdapterDescription{std::move(name), AdapterLuid{0, 0x1234}}, std::move(outputs)};
}

TEST(MonitorsDisplayId, TrailingNumberOrPlaceInTheEnumeration) {
    struct Case {
        const char* device_name;
        std::size_t listed_before;
        std::uint32_t id;
    };
    // A name without a usable number gets 1000 plus the count of outputs listed before it, so
    // three earlier ones give 1003. The largest number that fits, 4294967295, is still taken as it
    // is, and one more falls back to the count.
    const Case cases[] = {
        {"\\\\.\\DISPLAY12", 0, 12},
        {"\\\\.\\DISPLAY1", 5, 1},
        {"\\\\.\\DISPLAY", 0, 1000},
        {"\\\\.\\DISPLAY", 1, 1001},
        {"", 2, 1002},
        {"\\\\.\\DISPLAY1a", 0, 1000},  // the text from the first digit is no number
        {"\\\\.\\DISPLAY4294967295", 0, 4294967295u},
        {"\\\\.\\DISPLAY4294967296", 3, 1003},  // does not fit
        {"DISPLAY007", 0, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(display_id(c.device_name, c.listed_before), c.id) << c.device_name;
}

TEST(MonitorsList, JoinsTheViewsOfEachOutput) {
    FakeDisplaySystem system;
    auto first = output("\\\\.\\DISPLAY1", 0);
    first.primary = true;
    first.rotation = 2;
    // Scale is dpi over 96, so 144 gives 1.5.
    first.effective_dpi = 144;
    first.refresh_hz = 144;
    auto second = output("\\\\.\\DISPLAY3", 1920);
    // 40 over 96 is about 0.42, but the list is expected to show 0.5, the least it gives here. The
    // refresh rate of 1 below is likewise not taken at its word and comes out as 60.
    second.effective_dpi = 40;
    second.refresh_hz = 1;
    auto third = output("\\\\.\\DISPLAY2", -1920);
    // The fields cleared here must not fail the list: it shows scale 1.0, 60 Hz and a display that
    // is not primary.
    third.effective_dpi.reset();
    third.primary.reset();
    third.refresh_hz.reset();
    // Named by the system in words of its own, as RandR names a monitor on its X screen.
    third.system_name = "RandR output HDMI-1";
    third.shown_on = "X screen :0.0";
    system.adapters = {adapter("Radeon", {first, second}), adapter("Intel UHD", {third})};
    // Paths are joined to outputs by device name. The first entry for a name wins, and a display
    // without a friendly name goes by its device name less the prefix.
    system.paths = std::vector<DisplayPath>{
        {"\\\\.\\DISPLAY1", "DELL U2720Q", {}, 1},
        {"\\\\.\\DISPLAY3", "", {}, 3},  // an empty name counts as none
        {"\\\\.\\DISPLAY1", "second entry loses", {}, 9},
    };

    const auto monitors = list_monitors(system);
    ASSERT_TRUE(monitors) << monitors.error().chain_text();
    // Sorted with the primary first and then from the left, while the adapter and output indexes
    // keep the order of the enumeration: DISPLAY3 is last here but still output 1 of adapter 0.
    // Where the system gave no words of its own, the last two fields fall back to the device name
    // and the adapter's name.
    const std::vector<Monitor> expected{
        {"\\\\.\\DISPLAY1", "DELL U2720Q", "Radeon", 0, 0, 1920, 1080, 1.5, 1, 0, 0, 2, 144, true, "\\\\.\\DISPLAY1",
         "Radeon"},
        {"\\\\.\\DISPLAY2", "DISPLAY2", "Intel UHD", -1920, 0, 0, 1080, 1.0, 2, 1, 0, 1, 60, false,
         "RandR output HDMI-1", "X screen :0.0"},
        {"\\\\.\\DISPLAY3", "DISPLAY3", "Radeon", 1920, 0, 3840, 1080, 0.5, 3, 0, 1, 1, 60, false, "\\\\.\\DISPLAY3",
         "Radeon"},
    };
    EXPECT_EQ(*monitors, expected);
}

TEST(MonitorsList, NamesWithoutDigitsAreNumberedInEnumerationOrderBeforeSorting) {
    FakeDisplaySystem system;
    // VIRTUAL is enumerated first and gets 1000, OTHER gets 1001. Sorting by the left edge then
    // swaps them, and the ids must move with their displays.
    system.adapters = {adapter("GPU", {output("\\\\.\\VIRTUAL", 1920), output("\\\\.\\OTHER", 0)})};
    const auto monitors = list_monitors(system);
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ((*monitors)[0].name, "OTHER");
    EXPECT_EQ((*monitors)[0].id, 1001u);
    EXPECT_EQ((*monitors)[1].name, "VIRTUAL");
    EXPECT_EQ((*monitors)[1].id, 1000u);
}

TEST(MonitorsList, WhatIsLeftOutAndWhatFailsTheList) {
    auto detached = output("\\\\.\\DISPLAY2", 1920);
    detached.attached_to_desktop = false;
    {
        FakeDisplaySystem system;
        system.adapters = {adapter("no outputs", {}), adapter("GPU", {output("\\\\.\\DISPLAY1", 0), detached})};
        // Paths only add friendly names, so losing them leaves the list standing with device
        // names.
        system.paths = fail("no display configuration");
        const auto monitors = list_monitors(system);
        ASSERT_TRUE(monitors);
        ASSERT_EQ(monitors->size(), 1u);
        EXPECT_EQ((*monitors)[0].name, "DISPLAY1");
        // The adapter without outputs still takes up index 0; skipping it in the count would make
        // the index name the wrong adapter later.
        EXPECT_EQ((*monitors)[0].adapter_index, 1u);
    }
    struct Case {
        const char* what;
        std::vector<FakeDisplaySystem::Adapter> adapters;
        std::optional<Error> factory_error;
        std::string error;
    };
    // One failing part fails the whole list: in the second case a good adapter comes first, and
    // its display is not returned on its own.
    const Case cases[] = {
        {"no factory", {}, Error("the X display :9 could not be opened"),
         "no display list: the X display :9 could not be opened"},
        {"an adapter that cannot describe itself",
         {adapter("GPU", {output("\\\\.\\DISPLAY1", 0)}), {fail("adapter gone"), {}}}, std::nullopt, "adapter gone"},
        {"an output that cannot describe itself", {adapter("GPU", {fail("output gone")})}, std::nullopt, "output gone"},
    };
    for (const auto& c : cases) {
        FakeDisplaySystem system;
        system.adapters = c.adapters;
        system.factory_error = c.factory_error;
        const auto monitors = list_monitors(system);
        ASSERT_FALSE(monitors) << c.what;
        EXPECT_EQ(monitors.error().chain_text(), c.error) << c.what;
    }
}

TEST(MonitorsSort, PrimaryThenLeftThenTopAndOtherwiseStable) {
    const auto monitor = [](std::uint32_t id, bool primary, std::int32_t left, std::int32_t top) {
        Monitor m;
        m.id = id;
        m.primary = primary;
        m.left = left;
        m.top = top;
        return m;
    };
    std::vector<Monitor> monitors{monitor(1, false, 1920, 0), monitor(2, false, -1920, 0), monitor(3, true, 0, 0),
                                  monitor(4, false, 3840, 500), monitor(5, false, 3840, -500),
                                  monitor(6, false, 3840, -500)};
    sort_monitors(monitors);
    std::vector<std::uint32_t> order;
    for (const auto& m : monitors) order.push_back(m.id);
    // Display 3 leads as primary although 2 lies further left. At left 3840 the tops decide, -500
    // before 500, and 5 and 6 are equal in every key, so they keep the order they came in.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 2, 1, 5, 6, 4}));
}

TEST(MonitorsTakeDisplayWithId, FirstWithTheIdOrNone) {
    Monitor a;
    a.id = 2;
    a.name = "first";
    Monitor b = a;
    b.name = "second";
    // Both carry id 2, which can happen because ids come from names: DISPLAY7 and DISPLAY007 give
    // the same number.
    EXPECT_EQ(take_display_with_id({a, b}, 2)->name, "first");
    EXPECT_FALSE(take_display_with_id({a, b}, 7));
    EXPECT_FALSE(take_display_with_id({}, 0));
}

TEST(MonitorsRetainPresentDisplays, DropsTheDataOfDisplaysThatAreGone) {
    Monitor one;
    one.id = 1;
    Monitor three;
    three.id = 3;
    std::map<std::uint32_t, std::shared_ptr<int>> previews{
        {1, std::make_shared<int>(10)}, {2, std::make_shared<int>(20)}, {3, std::make_shared<int>(30)}};
    // Watches the data without owning it, so the test can see that it was freed and not merely
    // taken out of the map.
    const std::weak_ptr<int> gone = previews[2];
    // The displays are given in another order than the map's keys, which must make no difference.
    retain_present_displays(previews, {three, one});
    EXPECT_EQ(previews.size(), 2u);
    EXPECT_EQ(*previews.at(1), 10);
    EXPECT_EQ(*previews.at(3), 30);
    EXPECT_TRUE(gone.expired());
    retain_present_displays(previews, {});
    EXPECT_TRUE(previews.empty());
}

TEST(MonitorsFindDisplayOutput, FindsTheDisplayAgainWhenItsIndexesNameAnother) {
    FakeDisplaySystem system;
    system.adapters = {adapter("GPU", {output("\\\\.\\DISPLAY1", 0), output("\\\\.\\DISPLAY2", 1920),
                                       output("\\\\.\\DISPLAY3", 3840)})};
    auto listed = list_monitors(system);
    ASSERT_TRUE(listed);
    // The list is sorted by left edge, so positions 1 and 2 are the displays at 1920 and 3840.
    const auto right = (*listed)[2];
    const auto middle = (*listed)[1];
    ASSERT_EQ(right.output_index, 2u);

    // The middle display goes: the right one's index now names nothing, and index 1 names it.
    system.adapters = {adapter("GPU", {output("\\\\.\\DISPLAY1", 0), output("\\\\.\\DISPLAY3", 3840)})};
    auto found = find_display_output(system, right);
    ASSERT_TRUE(found) << found.error().chain_text();
    // The index returned is the one that is valid now, not the 2 remembered in the monitor.
    EXPECT_EQ(found->output_index, 1u);
    EXPECT_EQ(found->output->describe()->device_name, "\\\\.\\DISPLAY3");

    // Index 1 still names an output, but that is DISPLAY3, so trusting the index would hand out
    // the wrong screen.
    auto gone = find_display_output(system, middle);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain_text(), "the display is gone");

    // Another display took the middle one's place: its index names it, its name does not.
    system.adapters = {adapter("GPU", {output("\\\\.\\DISPLAY1", 0), output("\\\\.\\DISPLAY4", 1920)})};
    gone = find_display_output(system, middle);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain_text(), "the display is gone");

    Monitor elsewhere = middle;
    // There is a single adapter, at index 0, so 3 names none; that has an error of its own.
    elsewhere.adapter_index = 3;
    gone = find_display_output(system, elsewhere);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain_text(), "the display's adapter is gone");

    system.factory_error = Error("no server");
    gone = find_display_output(system, right);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain_text(), "no display list: no server");
}

// A refusal names the display as the system does and gives the system's reason; its result
// code, a number of the system's own, is no part of what a person reads.
TEST(MonitorsDisplayCalls, RefusalsNameTheDisplayAndCarryTheReason) {
    FakeDisplaySystem system;
    system.paths = std::vector<DisplayPath>{{"\\\\.\\DISPLAY1", "LEFT", {0, 1}, 1}};
    const auto monitor = [](std::string device_name, std::string system_name) {
        Monitor named;
        named.device_name = std::move(device_name);
        named.system_name = std::move(system_name);
        return named;
    };
    const Monitor left = monitor("\\\\.\\DISPLAY1", "RandR monitor LEFT (output screen)");
    const Monitor gone = monitor("\\\\.\\DISPLAY7", "RandR monitor OLD");

    auto missing = set_hdr(system, gone, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text(), "RandR monitor OLD is gone");
    // With no path for the display there is no target to address, so the system must not be called
    // at all.
    EXPECT_TRUE(system.calls.empty());

    EXPECT_TRUE(set_hdr(system, left, true));
    EXPECT_TRUE(set_display_mode(system, left, 2560, 1440, 120));
    // The two calls name the display differently: HDR by the path's target id, 1, and the mode by
    // the device name.
    EXPECT_EQ(system.calls, (std::vector<std::string>{"hdr 1 true", "mode \\\\.\\DISPLAY1 2560x1440@120"}));

    // The 50 must not show up in the text below, which carries only the reason.
    system.refusal = DisplayCallFailure{50, Error("no HDR here")};
    auto refused = set_hdr(system, left, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "could not turn HDR off for RandR monitor LEFT (output screen): no HDR here");

    system.refusal = DisplayCallFailure{-2, Error("no such mode")};
    refused = set_display_mode(system, left, 7, 9, 30);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(),
              "the X server did not take 7x9 at 30 Hz on RandR monitor LEFT (output screen): no such mode");

    EXPECT_EQ(find_display_target(system, "\\\\.\\DISPLAY1")->monitor_name, "LEFT");
    // Device names are compared with their case.
    EXPECT_FALSE(find_display_target(system, "\\\\.\\display1"));
    // Paths that cannot be read give no target, just like a name that is not among them.
    system.paths = fail("unreadable");
    EXPECT_FALSE(find_display_target(system, "\\\\.\\DISPLAY1"));
}

TEST(MonitorsListAdapters, EveryAdapterInOrderOrTheFirstFailure) {
    FakeDisplaySystem system;
    // The second adapter has a LUID of its own with a negative high part, which must come through
    // unchanged.
    system.adapters = {adapter("Radeon", {}), {AdapterDescription{"Intel UHD", AdapterLuid{-1, 7}}, {}}};
    const auto adapters = list_adapters(system);
    ASSERT_TRUE(adapters);
    EXPECT_EQ(*adapters, (std::vector<DisplayAdapter>{{"Radeon", {0, 0x1234}}, {"Intel UHD", {-1, 7}}}));

    system.adapters.push_back({fail("adapter gone"), {}});
    EXPECT_EQ(list_adapters(system).error().chain_text(), "adapter gone");
    // The failing adapter is still in place, but without a factory no adapter is reached, so this
    // error is the one reported.
    system.factory_error = Error("no server");
    EXPECT_EQ(list_adapters(system).error().chain_text(), "no display list: no server");
}

}  // namespace
}  // namespace corvane::platform
