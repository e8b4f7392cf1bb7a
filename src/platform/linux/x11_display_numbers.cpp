/*
 * Gives monitors their display numbers from a table stored in a property of the root window. The
 * table is first read without a grab, which is enough when it holds each requested name. Otherwise
 * it is read again under a server grab, extended and written back whole. X errors from these steps
 * go to one ErrorTrap, looked at before the numbers are returned.
 */
#include "linux/x11_display_numbers.hpp"

#include <map>
#include <set>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvane::platform::x11 {
namespace {

// Pairs of (monitor name atom, number), as 32-bit cardinals.
constexpr const char* kPropertyName = "_CORVANE_DISPLAY_NUMBERS";

// A property that is absent or of another type or format gives an empty table, so the caller
// treats its names as new.
std::map<unsigned long, std::uint32_t> read_table(::Display* display, Window root, Atom property) {
    std::map<unsigned long, std::uint32_t> table;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(display, root, property, 0, 1 << 16, False, XA_CARDINAL, &type, &format,
                                       &count, &after, &data);
    if (got != Success || !data) return table;
    if (type == XA_CARDINAL && format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* items = reinterpret_cast<const long*>(data);
        // An odd item at the end has no partner and is skipped: a count of 5 gives the pairs at 0
        // and 2.
        for (unsigned long i = 0; i + 1 < count; i += 2) {
            // Where long has 64 bits, a 32-bit item with its top bit set arrives negative; the
            // mask brings 0xFFFFFFFF back from -1.
            const auto number = static_cast<unsigned long>(items[i + 1]) & 0xFFFFFFFFu;
            // A pair some other client mangled is left out rather than trusted.
            if (items[i] != 0 && number != 0) table.emplace(static_cast<unsigned long>(items[i]), static_cast<std::uint32_t>(number));
        }
    }
    XFree(data);
    return table;
}

std::uint32_t lowest_free(const std::map<unsigned long, std::uint32_t>& table) {
    std::set<std::uint32_t> taken;
    for (const auto& [name, number] : table) taken.insert(number);
    // Gaps are filled first: with 1, 2 and 4 taken the result is 3, and an empty table gives 1.
    std::uint32_t number = 1;
    while (taken.contains(number)) ++number;
    return number;
}

}  // namespace

Result<std::vector<std::uint32_t>> display_numbers(Connection& connection, std::span<const unsigned long> monitor_names) {
    ::Display* display = connection.get();
    const Window root = connection.root();
    ErrorTrap trap(display);
    const Atom property = XInternAtom(display, kPropertyName, False);
    // at() throws for an absent name, so this runs only on a table that covers monitor_names.
    const auto numbers_of = [&](const std::map<unsigned long, std::uint32_t>& table) {
        std::vector<std::uint32_t> numbers;
        for (const auto name : monitor_names) numbers.push_back(table.at(name));
        return numbers;
    };
    const auto all_known = [&](const std::map<unsigned long, std::uint32_t>& table) {
        for (const auto name : monitor_names)
            if (!table.contains(name)) return false;
        return true;
    };

    auto table = read_table(display, root, property);
    if (!all_known(table)) {
        // Two clients that meet a new monitor at once must not give one number twice: the table
        // is read again and extended under a grab of the server.
        XGrabServer(display);
        table = read_table(display, root, property);
        for (const auto name : monitor_names)
            if (!table.contains(name)) table.emplace(name, lowest_free(table));
        // Format 32 data is passed to Xlib as longs, even where a long has 64 bits.
        std::vector<long> items;
        for (const auto& [name, number] : table) {
            items.push_back(static_cast<long>(name));
            items.push_back(static_cast<long>(number));
        }
        XChangeProperty(display, root, property, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
        XUngrabServer(display);
    }
    if (const auto error = trap.error()) return fail("the display numbers could not be kept on the X server: {}", *error);
    return numbers_of(table);
}

}  // namespace corvane::platform::x11
