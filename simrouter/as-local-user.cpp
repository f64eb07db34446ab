// /sim/as-local-user COMMAND: runs COMMAND through the shell as the router's
// local user (simrouter/LocalUser.h), on this process's standard streams,
// and exits with its status (128 + signal when it was killed).

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "LocalUser.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strlen(argv[1]) > simrouter::kLocalUserCommandMax) {
        std::fprintf(stderr, "usage: as-local-user COMMAND\n");
        return 2;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, simrouter::kLocalUserSocket, sizeof(address.sun_path) - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "as-local-user: %s: %s\n", simrouter::kLocalUserSocket,
                     std::strerror(errno));
        return 2;
    }
    const int streams[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    char control[CMSG_SPACE(sizeof(streams))] = {};
    iovec data{argv[1], std::strlen(argv[1])};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(streams));
    std::memcpy(CMSG_DATA(rights), streams, sizeof(streams));
    int status = 0;
    if (sendmsg(fd, &message, MSG_NOSIGNAL) < 0 ||
        recv(fd, &status, sizeof(status), MSG_WAITALL) != static_cast<ssize_t>(sizeof(status))) {
        std::fprintf(stderr, "as-local-user: no answer: %s\n", std::strerror(errno));
        return 2;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
