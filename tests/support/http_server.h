// A small HTTP/1.1 server for tests, on 127.0.0.1 at a port the system picks.
// Each connection is served on its own thread by a handler that returns a
// canned reply; the server records every request it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::testing {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path, "?" and the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point arrived;

    // The first header of that name (compared ignoring case).
    std::optional<std::string> header(std::string_view name) const;
    // The path part of the target.
    std::string path() const;
    // The decoded value of a form-encoded query parameter.
    std::optional<std::string> param(std::string_view name) const;
};

struct HttpReply {
    enum class Mode {
        Normal,   // status line, headers, body, close
        Silent,   // read the request, then never answer
        Trickle,  // headers promising a long body, then one byte every 200 ms
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Mode mode = Mode::Normal;
};

// A 200 reply with a JSON body.
HttpReply json_reply(std::string body);
// A redirect to `location`.
HttpReply redirect_reply(std::string location);
// `data` compressed in the gzip format.
std::string gzip(std::string_view data);

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // Listens at once; the handler runs on the connection threads.
    explicit HttpServer(Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base() const;
    // Every request received so far, in order of arrival.
    std::vector<HttpRequest> requests() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tolvaren::testing
