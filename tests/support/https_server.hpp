#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace corvane::test {

// An HTTPS server on 127.0.0.1 (a port of its own) that serves fixed files by path, with a
// self-signed certificate the test trusts by name (for curl: CURL_CA_BUNDLE=certificate_file()).
// Other paths answer 404. It runs on a thread of its own until the object goes.
class HttpsFileServer {
public:
    // Answers that never end, each on a thread of its own, without a length (the body ends when
    // the connection does): `Flood` sends bytes as fast as the client takes them, `Silence`
    // sends the header and then nothing.
    enum class Endless { Flood, Silence };

    // Files by path ("/Download_CABLE/pack.zip" -> bytes), and endless answers by path; the
    // certificate is written into `folder`.
    HttpsFileServer(std::map<std::string, std::string> files, const std::filesystem::path& folder,
                    std::map<std::string, Endless> endless = {});
    ~HttpsFileServer();
    HttpsFileServer(const HttpsFileServer&) = delete;
    HttpsFileServer& operator=(const HttpsFileServer&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" followed by the path.
    std::string address(const std::string& path) const;
    const std::filesystem::path& certificate_file() const;
    // How many bytes of endless answers it has sent so far.
    std::uint64_t endless_bytes_sent() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace corvane::test
