/*
 * Answers HTTP requests on the loopback address with replies a test prepares, using one accept
 * thread and one thread per connection. accept_loop hands each new socket to serve, which reads
 * and parses the request head, records the request, calls the handler and sends its reply in the
 * way the reply's mode asks. The threads share one State: its mutex guards the recorded requests
 * and the list of connection threads, and its atomic stop flag ends the polling loops. The
 * destructor sets that flag and joins the threads, so it waits for a handler that is still
 * running.
 */
#include "support/http_server.h"

#include <zlib.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolvaren::testing {

namespace {

// The few socket calls that differ between POSIX and Winsock.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
constexpr int kShutWrite = SD_SEND;
int poll_sockets(pollfd* fds, unsigned long n, int timeout_ms) { return WSAPoll(fds, n, timeout_ms); }
void close_socket(Socket s) { closesocket(s); }
Socket new_socket() {
    // Winsock must be started before a socket can be made. The static makes this happen once, at
    // the first call, even if several threads arrive together.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
}
Socket accept_socket(Socket listener) { return ::accept(listener, nullptr, nullptr); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
// Without this flag, sending to a client that has already closed its end would raise SIGPIPE and
// kill the test process; with it, send just fails.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
int poll_sockets(pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
void close_socket(Socket s) { ::close(s); }
// Close-on-exec keeps the socket out of programs the test process starts, which could otherwise
// hold the port or connection open after it is closed here.
Socket new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
Socket accept_socket(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
#endif

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: tolower is undefined for negative values, which a plain char
               // above 0x7F can be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Undoes form encoding: "a%20b+c" becomes "a b c". A "%" with fewer than two characters after it
// is copied as it stands, so "50%" stays "50%".
std::string form_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// One send may take only part of the data, so the loop drops what was taken and goes on. False
// means the connection failed and the rest was not sent.
bool send_all(Socket fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd, data.data(), static_cast<int>(data.size()), kSendFlags);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (same_ignoring_case(k, name)) return v;
    return std::nullopt;
}

// Without a "?" find gives npos, and substr then returns the whole target.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

// Names are decoded before they are compared, and the first match wins. For "/s?q=a+b&x", "q"
// gives "a b", "x" gives an empty string because it has no "=", and "y" gives none.
std::optional<std::string> HttpRequest::param(std::string_view name) const {
    const size_t q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

HttpReply json_reply(std::string body) {
    HttpReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

HttpReply redirect_reply(std::string location) {
    HttpReply r;
    r.status = 302;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

std::string gzip(std::string_view data) {
    z_stream zs{};
    // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer in
    // place of its own.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the most the output can need, so the single deflate call with Z_FINISH
    // below can complete; the string is cut to the real length afterwards.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// Everything the threads use. It lives on the heap behind state_, so the pointers and references
// the threads hold stay valid until the destructor has joined them.
struct HttpServer::State {
    Handler handler;
    Socket listen_fd = kNoSocket;
    std::atomic<bool> stop{false};
    uint16_t port = 0;
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<HttpRequest> requests;
    std::vector<std::thread> connections;

    // Waits until `fd` is readable or the server stops (looked at every
    // 20 ms); false on stop.
    bool wait_readable(Socket fd) const {
        while (!stopping()) {
            pollfd fds[1] = {};
            fds[0].fd = fd;
            fds[0].events = POLLIN;
            // A timeout returns 0 and goes round again to look at the stop flag; an error ends the
            // wait as a stop does.
            const int n = poll_sockets(fds, 1, 20);
            if (n < 0) return false;
            if (n > 0) return true;
        }
        return false;
    }

    bool stopping() const { return stop.load(); }

    void accept_loop() {
        while (wait_readable(listen_fd)) {
            const Socket fd = accept_socket(listen_fd);
            if (fd == kNoSocket) continue;
            // The destructor takes this list under the same lock. The new thread may start at
            // once, but it needs the mutex only to record its request and then waits briefly for
            // it.
            std::lock_guard lock(mutex);
            connections.emplace_back([this, fd] {
                serve(fd);
                close_socket(fd);
            });
        }
    }

    void serve(Socket fd) {
        std::string head;
        char buf[4096];
        // The head can arrive in pieces, and the blank line itself may be split between two reads,
        // so the whole text so far is searched each time.
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(fd)) return;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        HttpRequest req;
        req.arrived = std::chrono::steady_clock::now();
        // Cutting before the blank line leaves the last header without a line break, which is how
        // the loop below finds its end.
        head.resize(head.find("\r\n\r\n"));
        size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const size_t sp1 = request_line.find(' ');
        const size_t sp2 = request_line.find(' ', sp1 + 1);
        req.method = request_line.substr(0, sp1);
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4 on: "/a?b=1".
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        while (line_end != std::string::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            req.headers.emplace_back(line.substr(0, colon), line.substr(value));
        }
        {
            // Recorded before the handler runs, so even a request that never gets an answer is
            // seen. The lock is released first, so a slow handler holds up no other connection.
            std::lock_guard lock(mutex);
            requests.push_back(req);
        }
        const HttpReply reply = handler(req);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        switch (reply.mode) {
            case HttpReply::Mode::Normal:
                // The length and the close are added here for the handler's reply, and the write
                // side is shut down once the body is sent.
                out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
                send_all(fd, out + reply.body);
                ::shutdown(fd, kShutWrite);
                break;
            case HttpReply::Mode::Silent:
                // Until the client gives up and closes the connection.
                while (wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
                }
                break;
            case HttpReply::Mode::Trickle:
                // The promised length is far more than is sent, so the client keeps waiting for
                // the rest until it gives up or the server stops.
                out += "Content-Length: 1000000\r\nConnection: close\r\n\r\n";
                if (!send_all(fd, out)) break;
                while (!stopping() && send_all(fd, " ")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                break;
        }
    }
};

HttpServer::HttpServer(Handler handler) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.handler = std::move(handler);
    s.listen_fd = new_socket();
    if (s.listen_fd == kNoSocket) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname then reads the choice back into addr
    // for base().
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 16) != 0 ||
        ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("bind/listen");
    s.port = ntohs(addr.sin_port);
    // Started last, since the loop uses the handler and the listening socket set above.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

HttpServer::~HttpServer() {
    State& s = *state_;
    // The order matters: once the acceptor has been joined, no connection thread can be added, so
    // the list taken below is complete.
    s.stop = true;
    s.acceptor.join();
    std::vector<std::thread> connections;
    {
        // The threads are joined outside the lock, because one of them may still need the mutex to
        // record its request.
        std::lock_guard lock(s.mutex);
        connections.swap(s.connections);
    }
    for (auto& t : connections) t.join();
    close_socket(s.listen_fd);
}

std::string HttpServer::base() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace tolvaren::testing
