/*
 * Checks which folder read_menu_hosts takes from the window's command line and what it makes of
 * the hosts.json there. Each test writes its files under a temporary folder, and the first also
 * points APPDATA into it, so that the fallback folder is the test's own.
 */
#include "menu_hosts.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;

// Only the first entry has a nickname, so the list also shows that an entry without one is still
// read.
constexpr std::string_view kTwoHosts = R"([
  {"host_id": "aaaa", "name": "Desk", "service_url": "wss://s", "nickname": "Office"},
  {"host_id": "bbbb", "name": "Den", "service_url": "wss://s"}
])";

// Replaces what the file held, and the temporary stream closes it at the end of the statement, so
// a read that follows sees the whole text.
void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::vector<std::string> ids_of(const std::vector<client::HostEntry>& hosts) {
    std::vector<std::string> ids;
    for (const auto& host : hosts) ids.push_back(host.host_id);
    return ids;
}

// The two files share no id, so the ids alone tell which one was read.
TEST(MenuHosts, TheWindowsFolderOrItsOwnGivesTheHostsInFileOrder) {
    test::TempFolder temp;
    test::ScopedEnvironment environment;
    environment.set("APPDATA", (temp.path() / "appdata").string());
    write(temp.path() / "given" / "hosts.json", kTwoHosts);
    write(temp.path() / "appdata" / "Corvane" / "client" / "hosts.json", R"([{"host_id": "cccc", "name": "Own", "service_url": "wss://s"}])");

    // Another option comes first, so "--state" has to be found further along the words.
    const std::vector<std::string> given{"--host", "x", "--state", (temp.path() / "given").string()};
    const auto hosts = read_menu_hosts(given);
    EXPECT_EQ(ids_of(hosts), (std::vector<std::string>{"aaaa", "bbbb"}));
    EXPECT_EQ(hosts[0].nickname, "Office");

    // "--state" as the last word names no folder: the window's own folder counts.
    EXPECT_EQ(ids_of(read_menu_hosts(std::vector<std::string>{"--state"})), (std::vector<std::string>{"cccc"}));
    EXPECT_EQ(ids_of(read_menu_hosts({})), (std::vector<std::string>{"cccc"}));
}

TEST(MenuHosts, AnythingUnreadableGivesNoHosts) {
    test::TempFolder temp;
    const struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"a syntax error", R"([{"host_id": "aaaa",)"},
        {"trailing characters", R"([] x)"},
        {"not a list", R"({"host_id": "aaaa"})"},
    };
    for (const auto& c : cases) {
        write(temp.path() / "hosts.json", c.text);
        // All cases reuse one file, so the case's name is printed to tell which failed.
        EXPECT_TRUE(read_menu_hosts(std::vector<std::string>{"--state", temp.path().string()}).empty()) << c.what;
    }
    EXPECT_TRUE(read_menu_hosts(std::vector<std::string>{"--state", (temp.path() / "missing").string()}).empty());
}

}  // namespace
}  // namespace corvane::tray
