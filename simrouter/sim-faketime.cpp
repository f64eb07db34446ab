// libfaketime's clock, kept to each process of the simulated router.
//
// libfaketime, preloaded into every process, creates a named semaphore and
// shared memory in /dev/shm at a process's start and hands their names on to
// its children, each of which takes the semaphore while it starts. A process
// that ends holding it (one signalled as it starts) leaves it taken, and
// every program started afterwards waits on it for ever; on the armhf router
// the host's and the target's processes would also share one semaphore of
// two layouts. This library, preloaded beside it, refuses libfaketime its
// semaphore, which libfaketime takes for a system without one: it then shares
// nothing, and each process's clock still follows /sim/faketime at every
// call. (Debian's libfaketime 0.9.10 has no setting that turns the sharing
// off.) Every other semaphore opens as the C library opens it.

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

// The name libfaketime gives its semaphore: this prefix and a process id.
constexpr char kFaketimeSemaphore[] = "/faketime_sem_";

}  // namespace

extern "C" sem_t* sem_open(const char* name, int flags, ...) {
    if (std::strncmp(name, kFaketimeSemaphore, sizeof(kFaketimeSemaphore) - 1) == 0) {
        errno = EACCES;
        return SEM_FAILED;
    }
    mode_t mode = 0;
    unsigned int value = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        value = va_arg(args, unsigned int);
        va_end(args);
    }
    static const auto real =
        reinterpret_cast<sem_t* (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "sem_open"));
    return real(name, flags, mode, value);
}
