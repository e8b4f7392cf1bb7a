#include <sys/ipc.h>
#include <sys/shm.h>

#include "linux/x11_connection.hpp"
#include "linux/x11_shared_image.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace corvane::platform::x11 {

Result<void> share_image(Display* display, XImage& image, XShmSegmentInfo& segment, std::string_view what,
                   std::string_view server) {
    const auto size = static_cast<std::size_t>(image.bytes_per_line) * static_cast<std::size_t>(image.height);
    // The owner's alone: the pictures in it are the user's screen.
    segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (segment.shmid < 0) return fail("no shared memory for {}", what);
    segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    if (segment.shmaddr == reinterpret_cast<char*>(-1)) {
        segment.shmaddr = nullptr;
        shmctl(segment.shmid, IPC_RMID, nullptr);
        return fail("the shared memory for {} could not be mapped", what);
    }
    {
        ErrorTrap trap(display);
        XShmAttach(display, &segment);
        if (const auto error = trap.error()) {
            shmdt(segment.shmaddr);
            segment.shmaddr = nullptr;
            shmctl(segment.shmid, IPC_RMID, nullptr);
            return fail("the X server {} did not attach {}: {}", server, what, *error);
        }
    }
    image.data = segment.shmaddr;
    // Gone with the last of the server and this process to let go of it.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    return {};
}

}  // namespace corvane::platform::x11
