// The MusicBrainz recording lookup: one blocking HTTP(S) GET of the web
// service's recording search, and the first recording of its answer.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren {

// Scheme and host of the web service, fixed at build time
// (TOLVAREN_MUSICBRAINZ_BASE, by default https://musicbrainz.org).
extern const std::string_view MUSICBRAINZ_BASE;

// "Tolvaren/0.1.0 (" + the contact address fixed at build time
// (TOLVAREN_CONTACT_ADDRESS) + ")": the service asks every client to say who
// it is and how to reach its makers.
extern const std::string_view USER_AGENT;

// What the service knows about the best match of a search.
struct RecordingMatch {
    std::string title;
    std::optional<std::string> artist;  // the credited names joined with ", "
    std::optional<std::string> album;   // the title of the recording's first release

    friend bool operator==(const RecordingMatch&, const RecordingMatch&) = default;
};

// Why a lookup failed: the text to show the user, plus what the caller needs
// to pace its next request.
struct LookupError {
    std::string text;
    // The answer's HTTP status when the server answered with 400 or more;
    // 0 for a transport failure or an unreadable answer.
    long status = 0;
    // How long the server asked to be left alone (its Retry-After, in
    // seconds or as a date) on a 429 or 503 answer; as the server said it,
    // uncapped (a number of seconds too large to read is seconds::max()).
    std::optional<std::chrono::seconds> retry_after;

    friend bool operator==(const LookupError&, const LookupError&) = default;
};

// A match, no match (nullopt), or why there is neither.
using LookupResult = std::expected<std::optional<RecordingMatch>, LookupError>;

// Bounds on one lookup. A search answer is a few kilobytes and arrives in
// well under a second, but the service slows down under load; the bounds are
// wide enough for that and still make a server that accepts the connection
// and then says nothing (or trickles bytes) end the lookup with an error
// instead of holding up the re-tag job for good.
struct LookupOptions {
    // Giving up on the TCP connection (and TLS handshake) after this long.
    std::chrono::milliseconds connect_timeout{30'000};
    // The answer stalls when fewer than one byte a second arrives over this
    // many whole seconds (libcurl's low-speed check).
    std::chrono::seconds stall_timeout{30};
    // The whole request, connection included, never takes longer than this,
    // however slowly bytes keep coming.
    std::chrono::milliseconds total_timeout{90'000};
    // Certificate authorities (a PEM file) trusted instead of the system's
    // for an https:// base; empty: the system's. Tests trust their own
    // server's certificate with it.
    std::filesystem::path ca_file;
};

// Nesting deeper than this (arrays and objects inside each other) makes an
// answer unreadable: a search answer nests a handful of levels, and a tree
// millions deep costs hundreds of megabytes to build.
inline constexpr size_t kMaxAnswerDepth = 128;

// Reads the body of a search answer: the first element of its "recordings"
// array, or no match when there is none; "Failed to read JSON: " and the
// parser's message when the body is not JSON or nests deeper than
// kMaxAnswerDepth. Members that are missing or of another type fall back as
// described for lookup_recording (a recording without a string title gets
// `searched_title`). Control characters (U+0000 to U+001F and U+007F) in the
// strings taken from the answer become spaces: they would be cut or kept
// differently by tag formats and the database. Pure; any thread.
LookupResult read_recording_answer(const std::string& body, const std::string& searched_title);

// The wait a Retry-After value in seconds asks for: none when the value is
// not a number of seconds (an HTTP date, or nothing readable) or is 0; a
// number too large to read is the longest wait there is (seconds::max()),
// not none: the server asked for a long rest. Pure.
std::optional<std::chrono::seconds> retry_after_seconds(std::string_view value) noexcept;

// Searches `base` + "/ws/2/recording/" for the recording titled `title`
// (and credited to `artist` when given) and returns the first recording of
// the answer. Error texts: the transport's description of a failure, "<url>:
// status code <n>" (plus " (redirected from <first url>)") for a status of 400
// or more, or "Failed to read JSON: " and the parser's message. `base` may be
// https:// (certificates verified) or plain http:// (a local mirror). From an
// https:// base no redirect may lead to plain http://: following one is a
// transport failure. Blocks
// for up to options' bounds; keeps no state, so any thread may call it (the
// "tagger" thread does).
LookupResult lookup_recording(const std::string& title, const std::optional<std::string>& artist,
                              std::string_view base = MUSICBRAINZ_BASE, const LookupOptions& options = {});

// The schemes a redirect may lead to from `base`: "https" from an https://
// base (never a downgrade to plain HTTP), "http,https" from any other. In
// libcurl's CURLOPT_REDIR_PROTOCOLS_STR form. Pure.
const char* redirect_protocols(std::string_view base) noexcept;

// Checks a replacement for MUSICBRAINZ_BASE given from outside (tests point
// the program at a local server): an http:// or https:// URL with a host and
// no white space, control character or query. Gives it back without a
// trailing "/", or says what is wrong with it. Pure.
std::expected<std::string, std::string> parse_lookup_base(std::string_view text);

}  // namespace tolvaren
