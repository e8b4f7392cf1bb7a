#pragma once

// Children this process starts. Windows forgets a process once its handles are closed; a Linux
// child that nobody collects stays a zombie, so one thread of the process ("corvane-reaper")
// collects each child nobody waits for the moment it ends. And where Windows starts a process
// with no handle it was not told to pass, a Linux child would inherit every descriptor not
// marked close-on-exec.
namespace corvane::platform {

// Hands over a pidfd of this process's own child, which must not be waited for elsewhere: the
// child is collected once it ends, and the descriptor closed.
void collect_when_ended(int pidfd);

// The child's side of a fork, before exec: every descriptor above standard error is closed at
// exec, so that a child starts with nothing of its starter's open but 0, 1 and 2. Only system
// calls; false when the system refused.
bool close_inherited_descriptors();

}  // namespace corvane::platform
