// Reference for the HTTP load case: the signing server's loop without its
// checks. One connection at a time: accept, read the header block and the
// body its Content-Length names, fork a child that sends a fixed 257 answer,
// close. Loopback only. Usage: web_plain_http <port>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0 ||
        listen(listener, 10) < 0)
        return 1;
    static const char kAnswer[] =
        "HTTP/1.1 257 Else Error = 257\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string request;
        char chunk[4096];
        std::size_t total = std::string::npos;
        while (request.size() < total) {
            const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                break;
            request.append(chunk, static_cast<std::size_t>(n));
            const std::size_t blank = request.find("\r\n\r\n");
            const std::size_t length = request.find("Content-Length: ");
            if (blank != std::string::npos && length != std::string::npos)
                total = blank + 4 + std::strtoul(request.c_str() + length + 16, nullptr, 10);
        }
        if (fork() == 0) {
            send(fd, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
            close(fd);
            _exit(0);
        }
        close(fd);
    }
}
