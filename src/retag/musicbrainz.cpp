#include "retag/musicbrainz.h"

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/threads.h"
#include "retag/curl.h"

namespace tolvaren {

const std::string_view MUSICBRAINZ_BASE = TOLVAREN_MUSICBRAINZ_BASE;
const std::string_view USER_AGENT = "Tolvaren/0.1.0 (" TOLVAREN_CONTACT_ADDRESS ")";

namespace {

using nlohmann::json;

// An answer to a one-result search is a few kilobytes; anything near this
// size is not a search answer, and is not worth holding in memory.
constexpr size_t kMaxAnswerBytes = 8u << 20;

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { net::curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Inside a quoted phrase of the search syntax a quotation mark ends the phrase
// and a backslash escapes the next character; both are escaped so that a file
// name cannot change the query.
std::string quote_phrase(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// application/x-www-form-urlencoded: space as "+", letters, digits and
// "*-._" as they are, every other byte percent-encoded.
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                           c == '-' || c == '.' || c == '_';
        if (plain) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string request_url(std::string_view base, const std::string& title, const std::optional<std::string>& artist) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string query = "recording:" + quote_phrase(title);
    if (artist) query += " AND artist:" + quote_phrase(*artist);
    return std::string(base) + "/ws/2/recording/?query=" + form_encode(query) + "&limit=1&fmt=json";
}

struct Body {
    std::string bytes;
    bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    const size_t n = size * count;
    if (body.bytes.size() + n > kMaxAnswerBytes) {
        body.too_large = true;
        return 0;  // makes libcurl end the transfer
    }
    body.bytes.append(data, n);
    return n;
}

// The value of the last response's Retry-After header: every response of a
// redirect chain passes through, and each status line starts anew.
size_t collect_retry_after(char* data, size_t size, size_t count, void* user) {
    auto& value = *static_cast<std::optional<std::string>*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    constexpr std::string_view kName = "retry-after:";
    if (line.starts_with("HTTP/")) {
        value.reset();
    } else if (line.size() >= kName.size()) {
        bool named = true;
        for (size_t i = 0; i < kName.size() && named; ++i)
            named = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
        if (named) value = std::string(line.substr(kName.size()));
    }
    return n;
}

LookupError failure(std::string text) { return LookupError{std::move(text), 0, std::nullopt}; }

// Whether `body` nests arrays and objects no deeper than `limit`. Brackets
// inside strings do not count; whether the rest is JSON is the parser's
// business. Counting first keeps the parser from building a tree of millions
// of levels out of a few megabytes of brackets.
bool nesting_within(std::string_view body, size_t limit) noexcept {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : body) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// A text from the answer with every C0 control character and DEL turned
// into a space. A NUL would end the text in some tag formats and not in the
// database, so the file and the library would disagree for good. Bytes of
// multi-byte UTF-8 characters are all 0x80 or above, so a byte-wise pass
// leaves them alone.
std::string clean_text(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

// A member of an object, or null when `value` is not an object or lacks it.
const json* member(const json& value, const char* name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const json& value, const char* name) {
    const json* m = member(value, name);
    return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> credited_artists(const json& recording) {
    const json* credits = member(recording, "artist-credit");
    if (credits == nullptr || !credits->is_array()) return std::nullopt;
    std::vector<const std::string*> names;
    for (const json& credit : *credits) {
        const std::string* name = string_member(credit, "name");
        if (name == nullptr) {
            if (const json* artist = member(credit, "artist")) name = string_member(*artist, "name");
        }
        if (name != nullptr) names.push_back(name);
    }
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += clean_text(*names[i]);
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::optional<std::string> first_release_title(const json& recording) {
    const json* releases = member(recording, "releases");
    if (releases == nullptr || !releases->is_array() || releases->empty()) return std::nullopt;
    const std::string* title = string_member((*releases)[0], "title");
    return title ? std::optional<std::string>(clean_text(*title)) : std::nullopt;
}

bool is_https(std::string_view base) noexcept {
    constexpr std::string_view kScheme = "https://";
    if (base.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(base[i])) != kScheme[i]) return false;
    return true;
}

}  // namespace

LookupResult read_recording_answer(const std::string& body, const std::string& searched_title) {
    if (!nesting_within(body, kMaxAnswerDepth))
        return std::unexpected(failure("Failed to read JSON: nested deeper than " + std::to_string(kMaxAnswerDepth) +
                                       " levels"));
    json doc;
    try {
        doc = json::parse(body);
    } catch (const json::exception& e) {
        return std::unexpected(failure(std::string("Failed to read JSON: ") + e.what()));
    }
    const json* recordings = member(doc, "recordings");
    if (recordings == nullptr || !recordings->is_array() || recordings->empty()) return std::nullopt;
    // The service orders by score; the first recording is taken as it is.
    const json& recording = (*recordings)[0];
    RecordingMatch match;
    const std::string* title = string_member(recording, "title");
    match.title = title ? clean_text(*title) : searched_title;
    match.artist = credited_artists(recording);
    match.album = first_release_title(recording);
    return match;
}

namespace {

int abort_when_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return platform::stop_requested() ? 1 : 0;
}

}  // namespace

LookupResult lookup_recording(const std::string& title, const std::optional<std::string>& artist,
                              std::string_view base, const LookupOptions& options) {
    if (auto loaded = net::load(); !loaded)
        return std::unexpected(failure("could not load libcurl: " + loaded.error()));
    // A new handle per call: no connection, cookie or DNS entry outlives it.
    CurlHandle curl(net::curl_easy_init());
    if (!curl) return std::unexpected(failure("could not start an HTTP request"));
    CURL* h = curl.get();

    const std::string url = request_url(base, title, artist);
    const std::string user_agent(USER_AGENT);
    char error[CURL_ERROR_SIZE] = {};
    Body body;

    net::curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    net::curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    net::curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    // Sends "Accept-Encoding: gzip" and inflates a gzip answer.
    net::curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    net::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    net::curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(base));
    net::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    net::curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    net::curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    net::curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = options.ca_file.string();
    if (!ca_file.empty()) net::curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    // libcurl's proxy variables are not read: requests go where the base says.
    net::curl_easy_setopt(h, CURLOPT_PROXY, "");
    net::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    net::curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    net::curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    net::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    // Timeouts without SIGALRM, which would hit some other thread of the program.
    net::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    net::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    net::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    net::curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    std::optional<std::string> retry_after_header;
    net::curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_retry_after);
    net::curl_easy_setopt(h, CURLOPT_HEADERDATA, &retry_after_header);
    // A worker asked to stop (the program is ending) breaks the transfer off.
    net::curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    net::curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);

    const CURLcode rc = net::curl_easy_perform(h);
    if (body.too_large)
        return std::unexpected(failure("the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes"));
    if (rc != CURLE_OK) return std::unexpected(failure(error[0] != '\0' ? error : net::curl_easy_strerror(rc)));

    long status = 0;
    long redirects = 0;
    const char* final_url = nullptr;
    net::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    net::curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    net::curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
    if (status >= 400) {
        std::string text = std::string(final_url ? final_url : url.c_str()) + ": status code " + std::to_string(status);
        if (redirects > 0) text += " (redirected from " + url + ")";
        LookupError failed{std::move(text), status, std::nullopt};
        if (status == 429 || status == 503) {
            // Seconds are read here: libcurl takes a number too large for
            // it as no header at all. A date is left to libcurl, which turns
            // it into the seconds from now (0 for a date gone by).
            failed.retry_after = retry_after_seconds(retry_after_header.value_or(""));
            curl_off_t retry_after = -1;
            if (!failed.retry_after && net::curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
                retry_after > 0)
                failed.retry_after = std::chrono::seconds(retry_after);
        }
        return std::unexpected(std::move(failed));
    }
    return read_recording_answer(body.bytes, title);
}

std::optional<std::chrono::seconds> retry_after_seconds(std::string_view value) noexcept {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    using Rep = std::chrono::seconds::rep;
    constexpr Rep kMax = std::chrono::seconds::max().count();
    Rep secs = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const Rep digit = c - '0';
        // Past what can be counted: the server wants a very long rest.
        if (secs > (kMax - digit) / 10) return std::chrono::seconds::max();
        secs = secs * 10 + digit;
    }
    if (secs == 0) return std::nullopt;
    return std::chrono::seconds(secs);
}

const char* redirect_protocols(std::string_view base) noexcept { return is_https(base) ? "https" : "http,https"; }

std::expected<std::string, std::string> parse_lookup_base(std::string_view text) {
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (text.size() > scheme.size() && text.substr(0, scheme.size()) == scheme) rest = text.substr(scheme.size());
    }
    if (rest.empty()) return std::unexpected(std::string("not an http:// or https:// URL"));
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return std::unexpected(std::string("white space or a control character in the URL"));
        if (c == '?' || c == '#') return std::unexpected(std::string("a query or fragment in the URL"));
    }
    if (rest.front() == '/') return std::unexpected(std::string("no host in the URL"));
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace tolvaren
