// The commands that the router's processes run through the C library's
// system(), each with the status it returned, recorded to /sim/system: the
// upgrader logs no installer's exit status, and a report shows it.
//
// One line per command, written at once when the command has ended: the
// status as system() returns it (a wait status), a space, and the command
// with '%' and line ends percent-encoded. The caller sees system() as the C
// library gives it, errno included.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kRecord = "/sim/system";

std::string Encoded(const char* command) {
    std::string text;
    for (const char* c = command; *c != '\0'; ++c) {
        if (*c == '%' || *c == '\n' || *c == '\r') {
            char escape[4];
            std::snprintf(escape, sizeof(escape), "%%%02X", static_cast<unsigned char>(*c));
            text += escape;
        } else {
            text.push_back(*c);
        }
    }
    return text;
}

}  // namespace

extern "C" int system(const char* command) {
    static auto real = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "system"));
    const int status = real(command);
    if (command == nullptr) {
        return status;
    }
    const int saved = errno;
    const std::string line = std::to_string(status) + " " + Encoded(command) + "\n";
    const int fd = open(kRecord, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        (void)close(fd);
    }
    errno = saved;
    return status;
}
