#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace hlv::test
{
// The loopback address the test servers listen on.
inline constexpr const char* loopbackAddress = "127.0.0.1";

// A one-thread HTTP server on the loopback interface for tests: each accepted
// connection is handed to the test's handler on the server thread, one at a
// time. Every wait inside gives up when the server is being destroyed.
class LoopbackHttpServer
{
public:
    class Connection
    {
    public:
        // Reads the request head; false if the peer closed first.
        bool readRequest();
        // Sends everything; false if the peer went away or the server stops.
        bool send(const std::string& bytes);
        // Waits until the peer closes the connection or the server stops.
        void waitForPeerToClose();
        // Sleeps; false if the server started stopping meanwhile.
        bool pause(int milliseconds);

        std::size_t bytesSent() const { return sent; }
        // The request line, e.g. "GET /download/ HTTP/1.1".
        const std::string& requestLine() const { return request; }

    private:
        friend class LoopbackHttpServer;
        Connection(int socket, const std::atomic<bool>& stopping) : fd(socket), stop(stopping) {}
        bool waitFor(short events);

        int fd;
        const std::atomic<bool>& stop;
        std::size_t sent = 0;
        std::string request;
    };

    using Handler = std::function<void(Connection&)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();

    // http://127.0.0.1:<port><path>
    std::string url(const std::string& path) const;

    int requestsSeen() const { return requests.load(); }
    int connectionsClosed() const { return closed.load(); }

    static std::string response(int status, const std::string& reason, const std::string& body,
                                const std::string& extraHeaders = {});

private:
    void serve();

    Handler handler;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping { false };
    std::atomic<int> requests { 0 };
    std::atomic<int> closed { 0 };
    std::thread thread;
};
} // namespace hlv::test
