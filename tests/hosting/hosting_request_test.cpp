// The hosting controller's list clean-ups.
#include <gtest/gtest.h>

#include "corvane/hosting/host_device.hpp"
#include "corvane/hosting/hosting_request.hpp"

namespace corvane::hosting {
namespace {

using namespace hosting_request;

// Each case runs both removals on its own copy of the same nine requests. remove_pending_request
// compares payloads, while remove_matching_requests goes by kind, except that a ForgetDevice must
// also name the same id. For CoverScreens{false} the first drops the two equal entries and leaves
// seven; the second drops CoverScreens{true} as well and leaves six.
TEST(HostingRequests, APendingRequestLeavesOnlyWithItsOwnPayload) {
    // CoverScreens{false} stands here twice, so a removal that stopped at its first match would
    // fail. The ids "aa" and "AA" differ only in case, and the two IdleMinutes only in their
    // number.
    const std::vector<HostingRequest> pending{CoverScreens{true},     ForgetDevice{"aa"}, CoverScreens{false},
                                              IdleMinutes{5},         ForgetDevice{"AA"}, IdleMinutes{10},
                                              CoverScreens{false},    Disconnect{},       OpenPairing{}};
    struct Case {
        const char* what;
        HostingRequest request;
        // Both expected lists are compared as vectors, so what stays must also keep its order.
        std::vector<HostingRequest> pending_left;   // remove_pending_request
        std::vector<HostingRequest> matching_left;  // remove_matching_requests
    };
    const Case cases[] = {
        {"off covers: equal ones only, or every covers request",
         CoverScreens{false},
         {CoverScreens{true}, ForgetDevice{"aa"}, IdleMinutes{5}, ForgetDevice{"AA"}, IdleMinutes{10}, Disconnect{},
          OpenPairing{}},
         {ForgetDevice{"aa"}, IdleMinutes{5}, ForgetDevice{"AA"}, IdleMinutes{10}, Disconnect{}, OpenPairing{}}},
        {"minutes: the same number, or every minutes request",
         IdleMinutes{10},
         {CoverScreens{true}, ForgetDevice{"aa"}, CoverScreens{false}, IdleMinutes{5}, ForgetDevice{"AA"},
          CoverScreens{false}, Disconnect{}, OpenPairing{}},
         {CoverScreens{true}, ForgetDevice{"aa"}, CoverScreens{false}, ForgetDevice{"AA"}, CoverScreens{false},
          Disconnect{}, OpenPairing{}}},
        {"a device id is compared byte for byte either way",
         ForgetDevice{"aa"},
         {CoverScreens{true}, CoverScreens{false}, IdleMinutes{5}, ForgetDevice{"AA"}, IdleMinutes{10},
          CoverScreens{false}, Disconnect{}, OpenPairing{}},
         {CoverScreens{true}, CoverScreens{false}, IdleMinutes{5}, ForgetDevice{"AA"}, IdleMinutes{10},
          CoverScreens{false}, Disconnect{}, OpenPairing{}}},
        {"kinds without payload by kind alone",
         Disconnect{},
         {CoverScreens{true}, ForgetDevice{"aa"}, CoverScreens{false}, IdleMinutes{5}, ForgetDevice{"AA"},
          IdleMinutes{10}, CoverScreens{false}, OpenPairing{}},
         {CoverScreens{true}, ForgetDevice{"aa"}, CoverScreens{false}, IdleMinutes{5}, ForgetDevice{"AA"},
          IdleMinutes{10}, CoverScreens{false}, OpenPairing{}}},
        {"a kind not in the list changes nothing", LockWhenEnded{true}, pending, pending},
    };
    for (const auto& c : cases) {
        auto list = pending;
        remove_pending_request(list, c.request);
        EXPECT_EQ(list, c.pending_left) << c.what;
        // The first removal has already changed the list, so the second needs the full one again.
        list = pending;
        remove_matching_requests(list, c.request);
        EXPECT_EQ(list, c.matching_left) << c.what;
    }
}

// The id alone decides: both "aa" records go although their names and dates differ, and "AA" stays
// because case counts.
TEST(HostingRequests, ADeviceLeavesTheListWithEveryRecordOfIt) {
    std::vector<HostDevice> devices{{"aa", "Laptop", "Jan 2, 2026 10:00"},
                                    {"bb", "Phone", std::nullopt},
                                    {"aa", "Laptop again", std::nullopt},
                                    {"AA", "Other case", std::nullopt}};
    remove_device_from_list(devices, "aa");
    EXPECT_EQ(devices, (std::vector<HostDevice>{{"bb", "Phone", std::nullopt}, {"AA", "Other case", std::nullopt}}));
    // An id that no record has is no error and removes nothing, so the two devices left by the
    // first call remain.
    remove_device_from_list(devices, "zz");
    EXPECT_EQ(devices.size(), 2u);
}

}  // namespace
}  // namespace corvane::hosting
