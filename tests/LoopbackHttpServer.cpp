/*
 * Answers HTTP requests on one background thread. The constructor binds a listener to a port the
 * kernel picks and starts the thread last; serve() then accepts a client, reads its request head,
 * runs the handler and closes the socket. The sockets are non-blocking, so waits are done by
 * polling in short steps that recheck the stop flag. The destructor sets that flag and joins,
 * which can finish only after a running handler has returned.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace hlv::test
{
namespace
{
// Longest single poll or sleep before the stop flag is looked at again, so an idle server ends
// within about one step.
constexpr int pollStepMs = 20;
}

LoopbackHttpServer::LoopbackHttpServer(Handler h) : handler(std::move(h))
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        throw std::runtime_error("socket");

    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Port 0 makes the kernel choose a free port; getsockname below reads back which one it took.
    address.sin_port = 0;
    ::inet_pton(AF_INET, loopbackAddress, &address.sin_addr);

    socklen_t length = sizeof(address);
    // Runs bind, listen and getsockname in that order and stops at the first failure. The socket
    // is closed by hand because the destructor does not run when a constructor throws.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(listener, 8) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(listener);
        throw std::runtime_error("bind/listen on the loopback address");
    }

    port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Must come before the join, because serve() loops until it sees the flag. The listener is
    // closed only once the thread polling it has ended.
    stopping = true;
    thread.join();
    ::close(listener);
}

std::string LoopbackHttpServer::url(const std::string& path) const
{
    return "http://" + std::string(loopbackAddress) + ":" + std::to_string(port) + path;
}

std::string LoopbackHttpServer::response(int status, const std::string& reason, const std::string& body,
                                         const std::string& extraHeaders)
{
    // Nothing is added after extraHeaders, so each header in it must bring its own "\r\n".
    // Content-Length counts the bytes of the body, not its characters.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n"
           + "Content-Type: text/html; charset=utf-8\r\n"
           + "Content-Length: " + std::to_string(body.size()) + "\r\n"
           + extraHeaders
           + "Connection: close\r\n\r\n"
           + body;
}

void LoopbackHttpServer::serve()
{
    while (! stopping)
    {
        pollfd p { listener, POLLIN, 0 };
        // A timeout (0) and an error (-1) both go back to the stop check.
        if (::poll(&p, 1, pollStepMs) <= 0)
            continue;

        // The client may vanish between poll and accept; the non-blocking listener then returns -1
        // instead of hanging the thread.
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0)
            continue;

        Connection connection(client, stopping);
        if (connection.readRequest())
        {
            // Counted before the handler runs, so a test can see a request that is still being
            // served. The closed count below also includes clients that never sent a full head.
            ++requests;
            handler(connection);
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        ++closed;
    }
}

// Returns true for a hang-up or socket error too, since poll reports those as ready; the caller
// learns of them from its recv or send.
bool LoopbackHttpServer::Connection::waitFor(short events)
{
    while (! stop)
    {
        pollfd p { fd, events, 0 };
        const int ready = ::poll(&p, 1, pollStepMs);
        if (ready > 0)
            return true;
        if (ready < 0)
            return false;
    }
    return false;
}

bool LoopbackHttpServer::Connection::readRequest()
{
    std::string head;
    char buffer[1024];
    // Searches all the text so far, so a blank line split between two reads is still found.
    while (head.find("\r\n\r\n") == std::string::npos)
    {
        if (! waitFor(POLLIN))
            return false;
        const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    request = head.substr(0, head.find("\r\n"));
    return true;
}

bool LoopbackHttpServer::Connection::send(const std::string& bytes)
{
    std::size_t offset = 0;
    while (offset < bytes.size())
    {
        if (! waitFor(POLLOUT))
            return false;
        // May take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would end the test program.
        const auto n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        offset += static_cast<std::size_t>(n);
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void LoopbackHttpServer::Connection::waitForPeerToClose()
{
    char buffer[256];
    // Bytes that still arrive are thrown away; 0 means the peer closed, and an error ends the wait
    // too.
    while (waitFor(POLLIN))
        if (::recv(fd, buffer, sizeof(buffer), 0) <= 0)
            return;
}

bool LoopbackHttpServer::Connection::pause(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end)
    {
        if (stop)
            return false;
        // Sleeps in steps of at most 20 ms to notice a stop early. A pause of 50 ms takes three
        // steps, so it lasts about 60 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pollStepMs, milliseconds)));
    }
    return ! stop;
}
} // namespace hlv::test
