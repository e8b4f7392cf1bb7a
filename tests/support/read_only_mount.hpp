#pragma once

#include <filesystem>
#include <string>

namespace corvane::test {

// The folder turned read-only where it stands, as a disk that came back read-only is: the folder
// bound over itself and the binding remounted read-only, so that nothing may be made, changed or
// removed under it, by root either (no file mode stops root). A file a process opened before
// keeps its own mount. The binding goes with the object, at once even while a process still uses
// something under it.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(std::filesystem::path folder);
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

    // False where this process may not mount (why() says so): the test skips then.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    bool ok_ = false;
    std::string why_;
};

}  // namespace corvane::test
