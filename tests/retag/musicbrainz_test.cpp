/*
 * Runs recording lookups against local HTTP and TLS servers and checks both what is sent and what
 * becomes of the answer. A result has two layers: the outer one holds an answer or an error with
 * text, status and retry_after, and the inner one is empty when the search found nothing. The
 * plain servers record their requests, so targets, headers and the number of hops are read after
 * the lookup has returned. The TLS servers are outside programs started in the background, and a
 * test must wait for their port to appear in a file before it connects. Parsing of answers and of
 * base addresses is also tested directly, with no server.
 */
#include "retag/musicbrainz.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "support/audio_fixtures.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace tolvaren::testing;
using namespace std::chrono_literals;

namespace {

// The path without its query; redirect_chain uses it to tell the search itself from the hops that
// follow.
const char* const kRecordingPath = "/ws/2/recording/";

// A server that answers every search with `reply`.
HttpServer::Handler always(HttpReply reply) {
    // The reply is captured by value, so the handler does not depend on the caller's object living
    // on.
    return [reply](const HttpRequest&) { return reply; };
}

// Gives the target of the latest request, which lets one server serve many cases in turn. With no
// request it gives an empty string, so the comparison fails plainly instead of calling back() on
// an empty list.
std::string target_of(const HttpServer& server) {
    const auto reqs = server.requests();
    return reqs.empty() ? std::string() : reqs.back().target;
}

}  // namespace

TEST(Lookup, RequestTargetAndHeaders) {
    HttpServer server(always(json_reply(R"({"recordings":[]})")));
    struct Case {
        std::string title;
        std::optional<std::string> artist;
        std::string target;
    };
    // The query is built first and form-encoded afterwards: a space becomes +, a colon %3A and a
    // quotation mark %22. Without an artist the whole AND clause is left out, whereas an empty
    // title still sends an empty phrase. A quotation mark inside a title is first escaped with a
    // backslash and so arrives as %5C%22. Ä is two bytes in UTF-8 and gives %C3%84.
    const Case cases[] = {
        {"Night Drive", "The Lanterns",
         "/ws/2/recording/?query=recording%3A%22Night+Drive%22+AND+artist%3A%22The+Lanterns%22&limit=1&fmt=json"},
        {"Night Drive", std::nullopt, "/ws/2/recording/?query=recording%3A%22Night+Drive%22&limit=1&fmt=json"},
        {"", std::nullopt, "/ws/2/recording/?query=recording%3A%22%22&limit=1&fmt=json"},
        // Form encoding: only letters, digits and *-._ stay; "~" and every non-ASCII byte are encoded.
        {"a*b-c.d_e~f/g&h=i+j", "Ärtist",
         "/ws/2/recording/?query=recording%3A%22a*b-c.d_e%7Ef%2Fg%26h%3Di%2Bj%22+AND+artist%3A%22%C3%84rtist%22"
         "&limit=1&fmt=json"},
        // A quotation mark or backslash cannot end the phrase: both are escaped.
        {R"(Say "Hi" \ Bye)", R"(A "B")",
         "/ws/2/recording/?query=recording%3A%22Say+%5C%22Hi%5C%22+%5C%5C+Bye%22+AND+artist%3A%22A+%5C%22B%5C%22%22"
         "&limit=1&fmt=json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const LookupResult r = lookup_recording(c.title, c.artist, server.base());
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(target_of(server), c.target);
    }
    // A trailing slash on the base does not double the path's.
    ASSERT_TRUE(lookup_recording("x", std::nullopt, server.base() + "/").has_value());
    EXPECT_EQ(server.requests().back().path(), kRecordingPath);

    // The headers do not depend on the search, so looking at the first request is enough.
    const HttpRequest req = server.requests().front();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("User-Agent"), std::string(USER_AGENT));
    EXPECT_TRUE(USER_AGENT.starts_with("Tolvaren/0.1.0 (") && USER_AGENT.ends_with(")")) << USER_AGENT;
    EXPECT_EQ(req.header("Accept"), "*/*");
    EXPECT_EQ(req.header("Accept-Encoding"), "gzip");
    // Host is the base without its scheme, with the port kept.
    EXPECT_EQ(req.header("Host"), server.base().substr(std::string("http://").size()));
}

TEST(Lookup, ReadsTheFirstRecording) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<RecordingMatch> want;  // none: no match
    };
    // Only the first recording and its first release count: a first release whose title is the
    // number 5 gives no album, although the second has a title. A credit entry gives its own name
    // if that is a string, otherwise its artist's name, and is skipped if it has neither. The
    // names are joined with a comma and a space, whatever the joinphrase says. An empty joined
    // text counts as no artist, but two empty names join to ", ", which is kept.
    const Case cases[] = {
        {"full", R"({"recordings":[{"title":"Night Drive","artist-credit":[{"name":"A","joinphrase":" & "},
            {"name":"B","artist":{"name":"Ignored"}}],"releases":[{"title":"First"},{"title":"Second"}]},
            {"title":"Other"}]})",
         RecordingMatch{"Night Drive", "A, B", "First"}},
        {"credit name from its artist", R"({"recordings":[{"title":"T","artist-credit":[{"artist":{"name":"X"}},
            {"name":7,"artist":{"name":"Y"}},{"joinphrase":"z"},{"name":"Z"}]}]})",
         RecordingMatch{"T", "X, Y, Z", std::nullopt}},
        {"no usable credit", R"({"recordings":[{"title":"T","artist-credit":[{"artist":{}}],"releases":[]}]})",
         RecordingMatch{"T", std::nullopt, std::nullopt}},
        {"credit not an array", R"({"recordings":[{"title":"T","artist-credit":{"name":"A"}}]})",
         RecordingMatch{"T", std::nullopt, std::nullopt}},
        {"only an empty name", R"({"recordings":[{"title":"T","artist-credit":[{"name":""}]}]})",
         RecordingMatch{"T", std::nullopt, std::nullopt}},
        {"two empty names", R"({"recordings":[{"title":"T","artist-credit":[{"name":""},{"name":""}]}]})",
         RecordingMatch{"T", ", ", std::nullopt}},
        {"release without a title", R"({"recordings":[{"title":"T","releases":[{"title":5},{"title":"B"}]}]})",
         RecordingMatch{"T", std::nullopt, std::nullopt}},
        {"no title: the searched one", R"({"recordings":[{"releases":[{"title":"R"}]}]})",
         RecordingMatch{"Searched", std::nullopt, "R"}},
        {"title not a string", R"({"recordings":[{"title":["x"]}]})",
         RecordingMatch{"Searched", std::nullopt, std::nullopt}},
        {"recording not an object", R"({"recordings":[42]})", RecordingMatch{"Searched", std::nullopt, std::nullopt}},
        {"empty recordings", R"({"recordings":[],"count":0})", std::nullopt},
        {"no recordings", R"({"count":0})", std::nullopt},
        {"recordings not an array", R"({"recordings":{"title":"T"}})", std::nullopt},
        {"document not an object", R"([{"recordings":[{"title":"T"}]}])", std::nullopt},
    };
    // The handler holds this map by reference, so it is declared before the server and outlives
    // it.
    std::map<std::string, std::string> bodies;
    for (const auto& c : cases) bodies[c.what] = c.body;
    // The artist field carries the case's name, so one server serves all cases.
    HttpServer server([&bodies](const HttpRequest& req) {
        const std::string query = req.param("query").value_or("");
        const size_t at = query.find("artist:\"");
        // The query ends in artist:"<name>", so 8 skips the opening part and 9 also leaves out the
        // closing quotation mark. For the case "full" the query is 38 characters long and the
        // artist part starts at 25, which gives substr(33, 4). Case names must hold no quotation
        // mark or backslash, since those would arrive escaped and at() would throw.
        return json_reply(bodies.at(query.substr(at + 8, query.size() - at - 9)));
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LookupResult r = lookup_recording("Searched", c.what, server.base());
        ASSERT_TRUE(r.has_value()) << r.error().text;
        // This compares optionals, so a row that wants no match also fails if a match comes back.
        EXPECT_EQ(*r, c.want);
    }
}

TEST(Lookup, GzipAnswerIsInflated) {
    HttpServer server([](const HttpRequest& req) {
        HttpReply reply = json_reply(gzip(R"({"recordings":[{"title":"Zipped"}]})"));
        // The body is compressed in any case, but it is only labelled so if the request offered
        // gzip. A client that did not ask would get bytes that do not parse as JSON.
        if (req.header("Accept-Encoding") == "gzip") reply.headers.emplace_back("Content-Encoding", "gzip");
        return reply;
    });
    const LookupResult r = lookup_recording("x", std::nullopt, server.base());
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->title, "Zipped");
}

TEST(Lookup, BadJsonIsAnError) {
    // The bodies are cut off, empty, not JSON at all, and JSON with a byte that is not valid
    // UTF-8. An empty body is an error too, not a search without a match.
    for (const char* body : {"{\"recordings\": [", "", "<html>busy</html>", "{\"a\":\"\xff\"}"}) {
        HttpServer server(always(json_reply(body)));
        const LookupResult r = lookup_recording("x", std::nullopt, server.base());
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_TRUE(r.error().text.starts_with("Failed to read JSON: ")) << r.error().text;
        // Some detail has to follow the fixed prefix.
        EXPECT_GT(r.error().text.size(), std::string("Failed to read JSON: ").size());
    }
}

TEST(Lookup, ErrorStatusNamesTheUrl) {
    HttpReply unavailable;
    unavailable.status = 503;
    // The body would be a good match, so a lookup that read it in spite of the status would show
    // up as a success.
    unavailable.body = R"({"recordings":[{"title":"not read"}]})";
    HttpServer server(always(unavailable));
    const LookupResult r = lookup_recording("Night Drive", std::nullopt, server.base());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, server.base() + "/ws/2/recording/?query=recording%3A%22Night+Drive%22&limit=1&fmt=json" +
                                  ": status code 503");
    EXPECT_EQ(r.error().status, 503);
}

// The search answers with a redirect to /hop/1, /hop/k to /hop/k+1, and
// /hop/<hops> with `last`.
HttpServer redirect_chain(int hops, HttpReply last) {
    // A chain of n hops takes n redirects and n + 1 requests. With hops = 2 the search leads to
    // /hop/1, that one to /hop/2, and /hop/2 gives the last reply.
    return HttpServer([hops, last](const HttpRequest& req) {
        if (req.path() == kRecordingPath) return redirect_reply("/hop/1");
        const int k = std::stoi(req.path().substr(std::string("/hop/").size()));
        return k < hops ? redirect_reply("/hop/" + std::to_string(k + 1)) : last;
    });
}

TEST(Lookup, FollowsAtMostFiveRedirects) {
    const HttpReply found = json_reply(R"({"recordings":[{"title":"At the end"}]})");
    {
        HttpServer server = redirect_chain(5, found);
        const LookupResult r = lookup_recording("x", std::nullopt, server.base());
        ASSERT_TRUE(r.has_value()) << r.error().text;
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->title, "At the end");
        // Six requests are the search itself and the five hops.
        EXPECT_EQ(server.requests().size(), 6u);
    }
    {
        HttpServer server = redirect_chain(6, found);
        const LookupResult r = lookup_recording("x", std::nullopt, server.base());
        ASSERT_FALSE(r.has_value());
        // The first letter is left out so that the message may write the word with a capital or
        // without.
        EXPECT_NE(r.error().text.find("edirect"), std::string::npos) << r.error().text;
        EXPECT_EQ(server.requests().size(), 6u);  // the sixth redirect is not followed
    }
    {
        HttpReply missing;
        missing.status = 404;
        HttpServer server = redirect_chain(2, missing);
        const LookupResult r = lookup_recording("x", std::nullopt, server.base());
        ASSERT_FALSE(r.has_value());
        const std::string first = server.base() + "/ws/2/recording/?query=recording%3A%22x%22&limit=1&fmt=json";
        // The error names the address that failed, which is the last hop, and adds the first one
        // so that the search can still be recognised.
        EXPECT_EQ(r.error().text, server.base() + "/hop/2: status code 404 (redirected from " + first + ")");
    }
}

TEST(Lookup, TransportFailureIsAnError) {
    std::string base;
    {
        HttpServer gone(always(json_reply("{}")));
        // The base is kept beyond the server's life: it is a well-formed address whose port was
        // open a moment ago.
        base = gone.base();
    }  // nobody listens on that port any more
    const LookupResult r = lookup_recording("x", std::nullopt, base);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text.empty());
}

// No CA file is given to this lookup, so the self-signed certificate has nothing to vouch for it
// and the connection must fail. The timeout and the limit of one connection end the server even if
// the test stops early.
TEST(Lookup, HttpsCertificateIsVerified) {
    // A TLS server on loopback with a self-signed certificate, which no
    // client may trust.
    if (under_wine()) GTEST_SKIP() << "Wine's Schannel does not refuse untrusted certificates; Windows' own does";
    TempDir dir;
    ASSERT_TRUE(run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=127.0.0.1 -keyout " + quoted(dir / "key.pem") + " -out " + quoted(dir / "cert.pem")));
    // Started in the background; it says its port in its log.
    const std::filesystem::path log = dir / "server.log";
    // The command goes to the background, so a zero status only says that the shell started it. A
    // server that fails to start is noticed by the port never appearing.
    ASSERT_EQ(host_run("timeout 20 openssl s_server -accept 127.0.0.1:0 -naccept 1 -www -cert " +
                       quoted(dir / "cert.pem") + " -key " + quoted(dir / "key.pem") + " >" + quoted(log) +
                       " 2>&1 &"),
              0);
    std::string port;
    // Up to 500 tries with 20 ms between them give the server about ten seconds to start. The log
    // is opened anew each time, as it grows meanwhile.
    for (int i = 0; i < 500 && port.empty(); ++i) {
        std::ifstream in(log);
        for (std::string text; std::getline(in, text);)
            if (text.starts_with("ACCEPT 127.0.0.1:")) port = text.substr(17, text.find_first_of("\r\n") - 17);
        if (port.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(port.empty()) << "openssl s_server did not start";
    const LookupResult r = lookup_recording("x", std::nullopt, "https://127.0.0.1:" + port);
    ASSERT_FALSE(r.has_value());
    // The word certificate sets this refusal apart from a connection that failed for another
    // reason.
    EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
}

TEST(Lookup, ServerThatNeverFinishesAnsweringIsGivenUpOn) {
    struct Case {
        const char* what;
        HttpReply::Mode mode;
        LookupOptions options;
    };
    // Each row makes the bound it tests one second long and leaves the other far longer: 60 s
    // overall for the silent server, 30 s of stall for the trickling one. As the test allows 10 s,
    // a lookup that was ended by the wrong bound fails.
    const Case cases[] = {
        // Nothing after the request: the stall bound ends it.
        {"silent", HttpReply::Mode::Silent, {30'000ms, 1s, 60'000ms, {}}},
        // A byte now and then keeps clear of the stall bound: the overall bound ends it.
        {"trickle", HttpReply::Mode::Trickle, {30'000ms, 30s, 1'000ms, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply;
        reply.mode = c.mode;
        HttpServer server(always(reply));
        const auto start = std::chrono::steady_clock::now();
        const LookupResult r = lookup_recording("x", std::nullopt, server.base(), c.options);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().text.empty());
        EXPECT_LT(took, 10s);
        // Giving up is final: the request is not sent a second time.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// Retry-After is read for status 503 and 429 only, as a number of seconds or as a date. A date
// gone by and a text that is neither give no wait at all, while a number too large to count gives
// the longest one.
TEST(Lookup, BusyAnswersSayWhenToComeBack) {
    struct Case {
        const char* what;
        int status;
        std::optional<std::string> retry_after;  // the header's value
        std::optional<int64_t> want_secs;        // none: nothing read
        long slack = 0;                          // a date is read against the clock
    };
    // An HTTP-date one hour from now.
    char date[64];
    // The date is made from the current clock, because the lookup turns it back into a distance
    // from now. The few moments in between are what the slack of 5 seconds allows for.
    const std::time_t later = std::time(nullptr) + 3600;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &later);
#else
    gmtime_r(&later, &tm);
#endif
    // An HTTP-date needs English day and month names, which %a and %b give in the "C" locale that
    // a program starts with.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    const Case cases[] = {
        {"503, seconds", 503, "3600", 3600},
        {"429, seconds", 429, "7", 7},
        {"503, a date", 503, std::string(date), 3600, 5},
        {"503, a date gone by", 503, "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"503 without the header", 503, std::nullopt, std::nullopt},
        // More seconds than can be counted: the longest wait, not none.
        {"503, seconds past reading", 503, "99999999999999999999", std::chrono::seconds::max().count()},
        {"429, no number", 429, "soon", std::nullopt},
        {"500 with the header", 500, "3600", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply;
        reply.status = c.status;
        if (c.retry_after) reply.headers.emplace_back("Retry-After", *c.retry_after);
        HttpServer server(always(reply));
        const LookupResult r = lookup_recording("x", std::nullopt, server.base());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_TRUE(r.error().text.ends_with(": status code " + std::to_string(c.status))) << r.error().text;
        // This has to stop the test on a mismatch, since the next step reads the value without
        // checking it.
        ASSERT_EQ(r.error().retry_after.has_value(), c.want_secs.has_value());
        if (c.want_secs) {
            // With a slack of 0 the seconds must be equal. That holds for the largest count too,
            // as both sides round to the same double.
            EXPECT_NEAR(static_cast<double>(r.error().retry_after->count()), *c.want_secs, c.slack);
        }
    }
}

TEST(Lookup, RedirectsNeverDowngradeFromHttps) {
    struct Case {
        std::string_view base;
        std::string_view allowed;
    };
    // Only the scheme decides, in capitals or not. The last row has https in its host name but is
    // still a plain http base.
    const Case cases[] = {
        {"https://musicbrainz.org", "https"},
        {"HTTPS://musicbrainz.org", "https"},
        {"https://127.0.0.1:8443/mirror/", "https"},
        {"http://127.0.0.1:8080", "http,https"},
        {"http://https.example", "http,https"},
    };
    for (const Case& c : cases) EXPECT_EQ(std::string_view(redirect_protocols(c.base)), c.allowed) << c.base;

    // From a plain http:// base a redirect to another http:// address is followed.
    HttpServer target(always(json_reply(R"({"recordings":[{"title":"Moved"}]})")));
    // The handler refers to the target server, which is declared first and so outlives this one.
    // Passing on req.target keeps the path and query of the search.
    HttpServer server([&target](const HttpRequest& req) { return redirect_reply(target.base() + req.target); });
    const LookupResult r = lookup_recording("x", std::nullopt, server.base());
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->title, "Moved");
}

TEST(Lookup, HttpsIsNeverFollowedToPlainHttp) {
    // A TLS server on loopback whose certificate the lookups below trust. It
    // redirects a search for "up" to another https:// address of its own and
    // a search for "down" to a plain http:// server.
    if (under_wine()) GTEST_SKIP() << "Wine's Schannel does not take a CA file; the rule is the same code";
    TempDir dir;
    ASSERT_TRUE(run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + quoted(dir / "key.pem") +
                            " -out " + quoted(dir / "cert.pem") + " 2>/dev/null"));
    // This server would answer with a good match, so following the redirect would show both in the
    // result and in its list of requests.
    HttpServer plain(always(json_reply(R"({"recordings":[{"title":"Over plain HTTP"}]})")));
    {
        std::ofstream script(dir / "server.py");
        // The script writes its port to a temporary name and renames it, so the waiting loop
        // cannot read half a number. It ends after three requests, which is what the test needs:
        // two for "up", the search and /found, and one for "down".
        script << R"(import http.server, ssl, sys
cert, key, plain, port_file = sys.argv[1:5]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/found"):
            body = b'{"recordings":[{"title":"Over HTTPS"}]}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(302)
        down = "%22down%22" in self.path
        self.send_header("Location", plain + "/ws/2/recording/?query=x" if down else "/found")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
for _ in range(3):
    server.handle_request()
)";
    }
    const std::filesystem::path port_file = dir / "port";
    ASSERT_EQ(host_run("timeout 30 python3 " + quoted(dir / "server.py") + " " + quoted(dir / "cert.pem") + " " +
                       quoted(dir / "key.pem") + " " + plain.base() + " " + quoted(port_file) + " >/dev/null 2>&1 &"),
              0);
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
        std::ifstream in(port_file);
        std::getline(in, port);
        if (port.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(port.empty()) << "the TLS server did not start";
    const std::string base = "https://127.0.0.1:" + port;
    LookupOptions options;
    // Without this the "down" lookup would fail on the certificate and prove nothing about
    // redirects. The "up" lookup goes first and shows that the trust works.
    options.ca_file = dir / "cert.pem";

    // https to https: followed (and the certificate is trusted).
    const LookupResult up = lookup_recording("up", std::nullopt, base, options);
    ASSERT_TRUE(up.has_value()) << up.error().text;
    ASSERT_TRUE(up->has_value());
    EXPECT_EQ((*up)->title, "Over HTTPS");

    // https to http: refused like any failed request, and never sent.
    const LookupResult down = lookup_recording("down", std::nullopt, base, options);
    ASSERT_FALSE(down.has_value());
    EXPECT_FALSE(down.error().text.empty());
    // Status 0 marks a failure that is not reported as an HTTP status, although a 302 did arrive.
    EXPECT_EQ(down.error().status, 0);
    // The message calls front() on the list, but it is only evaluated when the check fails, and
    // then the list is not empty.
    EXPECT_TRUE(plain.requests().empty()) << plain.requests().front().target;
}

TEST(Lookup, DeepNestingIsRefusedBeforeParsing) {
    const auto nested = [](size_t depth, std::string inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    struct Case {
        const char* what;
        std::string body;
        bool readable;
    };
    // The object, the recordings array and the recording take three levels, so
    // nested(kMaxAnswerDepth - 3) lands exactly on the limit and nested(kMaxAnswerDepth - 2) one
    // above it. The brackets in the title are four times the limit and come after an escaped
    // quotation mark, so a count that took that mark for the end of the string would refuse the
    // answer.
    const Case cases[] = {
        {"at the limit", R"({"recordings":[{"title":"T","x":)" + nested(kMaxAnswerDepth - 3, "") + "}]}", true},
        {"one level more", R"({"recordings":[{"title":"T","x":)" + nested(kMaxAnswerDepth - 2, "") + "}]}", false},
        // Brackets inside strings are text, escaped quotes included.
        {"brackets in a string",
         R"({"recordings":[{"title":"\"[[[)" + std::string(4 * kMaxAnswerDepth, '[') + R"("}]})", true},
        // 8 MB of brackets, millions of levels: refused without building the tree.
        {"four million levels", nested(4'000'000, ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LookupResult r = read_recording_answer(c.body, "Searched");
        EXPECT_EQ(r.has_value(), c.readable) << (r ? "" : r.error().text);
        if (r) {
            EXPECT_TRUE(r->has_value());
        } else {
            // Too deep an answer is reported with the same prefix as broken JSON, so callers see
            // one kind of error.
            EXPECT_TRUE(r.error().text.starts_with("Failed to read JSON: ")) << r.error().text;
        }
    }
}

TEST(Lookup, ControlCharactersFromTheServerBecomeSpaces) {
    // \u0000 and friends as JSON escapes, DEL as it is.
    const std::string body = R"({"recordings":[{"title":"a\u0000b\tc\u001fd)" "\x7f" R"(e",
        "artist-credit":[{"name":"X\nY"},{"artist":{"name":"\r"}}],
        "releases":[{"title":"Al\u0007bum \u00e9"}]}]})";
    const LookupResult r = read_recording_answer(body, "Searched");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_TRUE(r->has_value());
    // Each control character becomes one space and none is dropped. The second credit name is a
    // lone carriage return, which becomes a space and is kept as a name, so the artist ends in a
    // comma and two spaces. The é is no control character and stays.
    EXPECT_EQ(**r, (RecordingMatch{"a b c d e", "X Y,  ", "Al bum \u00e9"}));
}

TEST(Lookup, BaseGivenFromOutside) {
    struct Case {
        std::string_view text;
        std::optional<std::string> base;  // none: refused
    };
    // A base needs an http or https scheme and a host, and may hold neither blanks, line breaks
    // nor a query. One trailing slash is removed, since the search path brings its own.
    const Case cases[] = {
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"https://mirror.example/mb/", "https://mirror.example/mb"},
        {"", std::nullopt},
        {"127.0.0.1:9", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"http://", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://host name", std::nullopt},
        {"http://host\n", std::nullopt},
        {"http://host/?q=1", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parse_lookup_base(c.text);
        EXPECT_EQ(got.has_value(), c.base.has_value()) << c.text;
        // A base that was accepted against the table has already been reported by the check above,
        // so only the two agreeing outcomes and a refusal's text are looked at here.
        if (got && c.base) {
            EXPECT_EQ(*got, *c.base);
        } else if (!got) {
            EXPECT_FALSE(got.error().empty());
        }
    }
}
