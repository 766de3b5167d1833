#include "library/musicbrainz.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace tolvaren {

const std::string_view MUSICBRAINZ_BASE = TOLVAREN_MUSICBRAINZ_BASE;
const std::string_view USER_AGENT = "Tolvaren/0.1.0 (" TOLVAREN_CONTACT_ADDRESS ")";

namespace {

using nlohmann::json;

// An answer to a one-result search is a few kilobytes; anything near this
// size is not a search answer, and is not worth holding in memory.
constexpr size_t kMaxAnswerBytes = 8u << 20;

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// libcurl's global set-up is not safe to race with a first easy handle on
// every platform, so it runs once, before the first handle.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
        joined += *names[i];
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::optional<std::string> first_release_title(const json& recording) {
    const json* releases = member(recording, "releases");
    if (releases == nullptr || !releases->is_array() || releases->empty()) return std::nullopt;
    const std::string* title = string_member((*releases)[0], "title");
    return title ? std::optional<std::string>(*title) : std::nullopt;
}

}  // namespace

LookupResult read_recording_answer(const std::string& body, const std::string& searched_title) {
    json doc;
    try {
        doc = json::parse(body);
    } catch (const json::exception& e) {
        return std::unexpected(std::string("Failed to read JSON: ") + e.what());
    }
    const json* recordings = member(doc, "recordings");
    if (recordings == nullptr || !recordings->is_array() || recordings->empty()) return std::nullopt;
    // The service orders by score; the first recording is taken as it is.
    const json& recording = (*recordings)[0];
    RecordingMatch match;
    const std::string* title = string_member(recording, "title");
    match.title = title ? *title : searched_title;
    match.artist = credited_artists(recording);
    match.album = first_release_title(recording);
    return match;
}

LookupResult lookup_recording(const std::string& title, const std::optional<std::string>& artist,
                              std::string_view base, const LookupOptions& options) {
    init_curl_once();
    // A new handle per call: no connection, cookie or DNS entry outlives it.
    CurlHandle curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("could not start an HTTP request"));
    CURL* h = curl.get();

    const std::string url = request_url(base, title, artist);
    const std::string user_agent(USER_AGENT);
    char error[CURL_ERROR_SIZE] = {};
    Body body;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    // Sends "Accept-Encoding: gzip" and inflates a gzip answer.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The program reads no environment variable, libcurl's proxy variables included.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    // Timeouts without SIGALRM, which would hit some other thread of the program.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    const CURLcode rc = curl_easy_perform(h);
    if (body.too_large) return std::unexpected("the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
    if (rc != CURLE_OK) return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));

    long status = 0;
    long redirects = 0;
    const char* final_url = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
    if (status >= 400) {
        std::string text = std::string(final_url ? final_url : url.c_str()) + ": status code " + std::to_string(status);
        if (redirects > 0) text += " (redirected from " + url + ")";
        return std::unexpected(text);
    }
    return read_recording_answer(body.bytes, title);
}

}  // namespace tolvaren
