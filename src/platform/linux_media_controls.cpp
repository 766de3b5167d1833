// The media controls on Linux: MPRIS (org.mpris.MediaPlayer2 and its
// Player interface) on the D-Bus session bus through sd-bus. The "mpris"
// thread owns the connection; it answers every call from the last state the
// UI thread sent, forwards the desktop's commands to the UI thread, and
// announces what changed (PropertiesChanged, Seeked). It sleeps in poll()
// on the bus and on an eventfd that the UI thread's updates ring.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/media_controls.h"
#include "platform/threads.h"

namespace tolvaren::platform {

namespace {

// The name asked for first. When another process on the bus owns it, start_media_controls appends
// ".instance" and the process id, so the name in use is the one in Service::name, not this
// constant.
constexpr const char* kBusName = "org.mpris.MediaPlayer2.tolvaren";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// Track ids are object paths: this prefix and the library's id of the track.
constexpr std::string_view kTrackPathPrefix = "/org/tolvaren/track/";
// Reported as mpris:trackid while the state holds no track. It lies outside kTrackPathPrefix, so a
// client that sends it back in SetPosition gets nullopt from track_id_of and moves nothing.
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// Takes a positive errno value. The sd-bus calls return it negated, which is why their results are
// passed as -r.
std::string os_message(int code) { return std::system_category().message(code); }

// Flushes before it closes, so replies and signals still queued on the connection are written out
// first.
struct BusClose {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns what sd_bus_call may allocate for the name and text of an error. A copy would free the same
// strings twice, so copying is ruled out.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    // `code` is the negative result of the failed call. The error's own message comes first, being
    // more exact; without one the errno text has to do.
    std::string text(int code) const {
        return error.message != nullptr ? std::string(error.message) : os_message(-code);
    }
};

// An eventfd that outlives whichever of its users goes last: the service
// thread polls it, the UI thread's sends ring it.
struct EventFd {
    // Holds -1 when the system refuses, with errno still set for start_media_controls to report.
    // EFD_NONBLOCK keeps both the ringing write and the emptying read from ever blocking a thread.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    EventFd() = default;
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    ~EventFd() {
        if (fd >= 0) ::close(fd);
    }
};

std::expected<Bus, std::string> open_session_bus() {
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_user_with_description(&raw, "tolvaren");
    if (r < 0) return std::unexpected("no session bus: " + os_message(-r));
    return Bus(raw);
}

// The cast keeps a minus sign out of the path, as object paths allow only letters, digits and
// underscores between slashes. An id of -1 becomes 18446744073709551615, and track_id_of turns it
// back into -1.
std::string track_path(int64_t id) { return std::string(kTrackPathPrefix) + std::to_string(static_cast<uint64_t>(id)); }

// The library id in a track path of ours; nothing for any other path.
std::optional<int64_t> track_id_of(std::string_view path) {
    if (!path.starts_with(kTrackPathPrefix)) return std::nullopt;
    const std::string_view digits = path.substr(kTrackPathPrefix.size());
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole rest must be one number: "/org/tolvaren/track/42" gives 42, while "42x" stops
    // early, an empty rest has no digits and a number beyond 64 bits sets ec.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return static_cast<int64_t>(id);
}

const char* status_name(MediaStatus s) {
    switch (s) {
        case MediaStatus::Playing: return "Playing";
        case MediaStatus::Paused: return "Paused";
        case MediaStatus::Stopped: break;
    }
    // Placed after the switch, which has no default, so that a value outside the enumerators also
    // yields a valid MPRIS status.
    return "Stopped";
}

const char* loop_name(MediaLoop l) {
    switch (l) {
        case MediaLoop::Track: return "Track";
        case MediaLoop::Playlist: return "Playlist";
        case MediaLoop::None: break;
    }
    return "None";
}

// The inverse of loop_name, matched with exact case. A name it doesn't know makes set_loop answer
// with an error instead of choosing a mode.
std::optional<MediaLoop> loop_of(std::string_view name) {
    if (name == "None") return MediaLoop::None;
    if (name == "Track") return MediaLoop::Track;
    if (name == "Playlist") return MediaLoop::Playlist;
    return std::nullopt;
}

// The position now: the snapshot's, moved on by the time since while playing.
int64_t position_now(const MediaState& s) {
    int64_t us = s.position_us;
    if (s.status == MediaStatus::Playing) {
        using namespace std::chrono;
        us += duration_cast<microseconds>(steady_clock::now() - s.taken_at).count();
        // A snapshot of 5,000,000 us taken 2 s ago gives 7,000,000, or 6,500,000 if that is the
        // track's length. A length of 0 counts as unknown and sets no cap.
        if (s.track && s.track->length_us > 0) us = std::min(us, s.track->length_us);
    }
    return std::max<int64_t>(us, 0);
}

// What the vtable callbacks work on. sd-bus holds its address as userdata, so the object must not
// move in memory; only the unique_ptr to it is passed on. The callbacks run inside sd_bus_process
// on the "mpris" thread, the same one that replaces `state`, so no lock is needed. `bus` is the
// first member and thus destroyed last.
struct Service {
    Bus bus;
    std::string name;
    Sender<MediaCommand> commands;
    Receiver<MediaUpdate> updates;
    std::shared_ptr<EventFd> wakeup;
    MediaState state;
};

// The pointer given to sd_bus_add_object_vtable. sd-bus adds a property's offset to it before
// calling a getter or setter; the tables below give 0 throughout, so it still points at the
// Service.
Service& service(void* userdata) { return *static_cast<Service*>(userdata); }

// --- Methods: each hands its command to the UI thread and answers at once.

template <class Command>
int forward(sd_bus_message* m, void* userdata, sd_bus_error*) {
    (void)service(userdata).commands.send(Command{});
    // The empty reply says that the command was handed over, not that it was carried out. The
    // outcome reaches clients later, as a property change from take_updates.
    return sd_bus_reply_method_return(m, nullptr);
}

int method_seek(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int64_t offset = 0;
    const int r = sd_bus_message_read(m, "x", &offset);
    // A negative result returned from a handler makes sd-bus send the caller an error reply, so a
    // message that can't be read is still answered.
    if (r < 0) return r;
    (void)service(userdata).commands.send(media::Seek{offset});
    return sd_bus_reply_method_return(m, nullptr);
}

int method_set_position(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* path = nullptr;
    int64_t position = 0;
    // `path` points into the message and is valid only as long as `m` is, so it is parsed here and
    // just the number is sent on.
    const int r = sd_bus_message_read(m, "ox", &path, &position);
    if (r < 0) return r;
    // Another track's id (or none of ours) is ignored, as is a negative position.
    if (auto id = track_id_of(path); id && position >= 0)
        (void)service(userdata).commands.send(media::SetPosition{*id, position});
    // An ignored request gets the same empty reply as one passed on; the client sees no error.
    return sd_bus_reply_method_return(m, nullptr);
}

int method_open_uri(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_NOT_SUPPORTED, "Tolvaren plays the tracks of its library only");
}

// --- Properties.

int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // An sd-bus "b" is read from the argument list as an int, hence 1 and 0 here and the `? 1 : 0`
    // in the other getters.
    return sd_bus_message_append(reply, "b", 1);
}
int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}
int get_identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "Tolvaren");
}
int get_desktop_entry(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "tolvaren");
}
// OpenUri is not offered: no schemes, no types.
int get_empty_list(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // A null string list is appended as an empty array, which still makes a complete "as" value.
    return sd_bus_message_append_strv(reply, nullptr);
}
int get_rate(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // Serves Rate, MinimumRate and MaximumRate alike, which tells clients that no other speed can
    // be chosen. The literal must stay a double: "d" takes its argument unchecked.
    return sd_bus_message_append(reply, "d", 1.0);
}

int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", status_name(service(userdata).state.status));
}
int get_loop(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", loop_name(service(userdata).state.loop));
}
int get_shuffle(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", service(userdata).state.shuffle ? 1 : 0);
}
int get_volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "d", service(userdata).state.volume);
}
int get_position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    // Worked out anew for each request, since the stored position is only right for the moment of
    // the snapshot.
    return sd_bus_message_append(reply, "x", position_now(service(userdata).state));
}

// The flag properties, each read through a member pointer.
template <bool MediaState::*Flag>
int get_flag(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", service(userdata).state.*Flag ? 1 : 0);
}

// One "key": variant entry of the metadata dictionary.
template <class... Args>
int append_entry(sd_bus_message* reply, const char* key, const char* type, Args... args) {
    // Nests a variant in a dictionary entry and closes them in reverse order. The first failure
    // skips the remaining steps and is returned. `args` pass through C varargs, so their types
    // must fit `type` exactly: "as" wants an int count, then that many strings.
    int r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(reply, "s", key);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', type);
    if (r >= 0) r = sd_bus_message_append(reply, type, args...);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

int get_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const std::optional<MediaTrack>& track = service(userdata).state.track;
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r < 0) return r;
    if (!track) {
        r = append_entry(reply, "mpris:trackid", "o", kNoTrack);
    } else {
        // Kept in a named string so that the characters behind c_str() live until append_entry has
        // copied them into the message.
        const std::string path = track_path(track->id);
        r = append_entry(reply, "mpris:trackid", "o", path.c_str());
        if (r >= 0) r = append_entry(reply, "xesam:title", "s", track->title.c_str());
        // xesam:artist is a list; the library keeps one artist text.
        if (r >= 0) r = append_entry(reply, "xesam:artist", "as", 1, track->artist.c_str());
        if (r >= 0) r = append_entry(reply, "xesam:album", "s", track->album.c_str());
        // An unknown length is left out altogether, as a 0 would read as a track that has no
        // duration.
        if (r >= 0 && track->length_us > 0) r = append_entry(reply, "mpris:length", "x", track->length_us);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

int set_volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata, sd_bus_error*) {
    // The value goes on as the client sent it, with no range check here. Like the other setters
    // this one leaves `state` alone: get_volume keeps giving the old value until the UI thread
    // sends a state with the new one.
    double volume = 0.0;
    const int r = sd_bus_message_read(value, "d", &volume);
    if (r < 0) return r;
    (void)service(userdata).commands.send(media::SetVolume{volume});
    return 0;
}

int set_shuffle(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata, sd_bus_error*) {
    // sd-bus writes a whole int for "b"; the address of a bool would be too small for it.
    int on = 0;
    const int r = sd_bus_message_read(value, "b", &on);
    if (r < 0) return r;
    (void)service(userdata).commands.send(media::SetShuffle{on != 0});
    return 0;
}

int set_loop(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
             sd_bus_error* error) {
    const char* name = nullptr;
    const int r = sd_bus_message_read(value, "s", &name);
    if (r < 0) return r;
    const auto loop = loop_of(name);
    // Fills `error` and returns a negative code, so the client gets the reason and no command is
    // sent.
    if (!loop) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "unknown loop status \"%s\"", name);
    (void)service(userdata).commands.send(media::SetLoop{*loop});
    return 0;
}

// The rate is fixed at 1.0. A client that sets 0.0 means pause (so the
// interface's rules say); other values change nothing.
int set_rate(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata, sd_bus_error*) {
    double rate = 1.0;
    const int r = sd_bus_message_read(value, "d", &rate);
    if (r < 0) return r;
    if (rate == 0.0) (void)service(userdata).commands.send(media::Pause{});
    return 0;
}

// Marks a property whose changes are announced with the new value. sd-bus refuses to announce one
// without this mark, so each name changed_properties can return needs it in kPlayerVtable.
constexpr uint64_t kChanges = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
// For values fixed as long as the object exists, which clients may therefore cache; the getters
// used with it return constants.
constexpr uint64_t kConst = SD_BUS_VTABLE_PROPERTY_CONST;

// sd-bus keeps a pointer to the table instead of copying it, so it must outlive the connection;
// static storage sees to that. SD_BUS_VTABLE_UNPRIVILEGED opens an entry to callers without
// special rights.
const sd_bus_vtable kRootVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", forward<media::Raise>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Quit", "", "", forward<media::Quit>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("CanQuit", "b", get_true, 0, kConst),
    SD_BUS_PROPERTY("CanRaise", "b", get_true, 0, kConst),
    SD_BUS_PROPERTY("HasTrackList", "b", get_false, 0, kConst),
    SD_BUS_PROPERTY("Identity", "s", get_identity, 0, kConst),
    SD_BUS_PROPERTY("DesktopEntry", "s", get_desktop_entry, 0, kConst),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", get_empty_list, 0, kConst),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", get_empty_list, 0, kConst),
    SD_BUS_VTABLE_END,
};

// A new property marked kChanges also needs a line in changed_properties, spelled the same, or its
// changes go unannounced. Rate has the mark but no such line, because its value stays 1.0.
const sd_bus_vtable kPlayerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Next", "", "", forward<media::Next>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Previous", "", "", forward<media::Previous>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Pause", "", "", forward<media::Pause>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("PlayPause", "", "", forward<media::PlayPause>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stop", "", "", forward<media::Stop>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Play", "", "", forward<media::Play>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Seek", "x", SD_BUS_PARAM(Offset), "", , method_seek, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("SetPosition", "ox", SD_BUS_PARAM(TrackId) SD_BUS_PARAM(Position), "", ,
                             method_set_position, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("OpenUri", "s", SD_BUS_PARAM(Uri), "", , method_open_uri, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES("Seeked", "x", SD_BUS_PARAM(Position), 0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_status, 0, kChanges),
    SD_BUS_WRITABLE_PROPERTY("LoopStatus", "s", get_loop, set_loop, 0, kChanges | SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_WRITABLE_PROPERTY("Rate", "d", get_rate, set_rate, 0, kChanges | SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_WRITABLE_PROPERTY("Shuffle", "b", get_shuffle, set_shuffle, 0, kChanges | SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, kChanges),
    SD_BUS_WRITABLE_PROPERTY("Volume", "d", get_volume, set_volume, 0, kChanges | SD_BUS_VTABLE_UNPRIVILEGED),
    // The position moves all the time: clients ask for it, no signal says it changed.
    SD_BUS_PROPERTY("Position", "x", get_position, 0, 0),
    SD_BUS_PROPERTY("MinimumRate", "d", get_rate, 0, kConst),
    SD_BUS_PROPERTY("MaximumRate", "d", get_rate, 0, kConst),
    SD_BUS_PROPERTY("CanGoNext", "b", get_flag<&MediaState::can_go_next>, 0, kChanges),
    SD_BUS_PROPERTY("CanGoPrevious", "b", get_flag<&MediaState::can_go_previous>, 0, kChanges),
    SD_BUS_PROPERTY("CanPlay", "b", get_flag<&MediaState::can_play>, 0, kChanges),
    SD_BUS_PROPERTY("CanPause", "b", get_flag<&MediaState::can_pause>, 0, kChanges),
    SD_BUS_PROPERTY("CanSeek", "b", get_flag<&MediaState::can_seek>, 0, kChanges),
    SD_BUS_PROPERTY("CanControl", "b", get_true, 0, kConst),
    SD_BUS_VTABLE_END,
};

// The Player properties whose values differ between two states.
std::vector<const char*> changed_properties(const MediaState& a, const MediaState& b) {
    // Holds pointers to string literals, so the list may outlive both states. A difference in
    // position_us or taken_at adds no name; a jump is told by the Seeked signal instead.
    std::vector<const char*> names;
    if (a.status != b.status) names.push_back("PlaybackStatus");
    if (a.track != b.track) names.push_back("Metadata");
    if (a.volume != b.volume) names.push_back("Volume");
    if (a.shuffle != b.shuffle) names.push_back("Shuffle");
    if (a.loop != b.loop) names.push_back("LoopStatus");
    if (a.can_go_next != b.can_go_next) names.push_back("CanGoNext");
    if (a.can_go_previous != b.can_go_previous) names.push_back("CanGoPrevious");
    if (a.can_play != b.can_play) names.push_back("CanPlay");
    if (a.can_pause != b.can_pause) names.push_back("CanPause");
    if (a.can_seek != b.can_seek) names.push_back("CanSeek");
    return names;
}

// Takes every waiting update and announces the difference to the last
// state; false when the UI thread has gone.
bool take_updates(Service& s) {
    std::optional<MediaState> latest;
    bool seeked = false;
    for (;;) {
        auto next = s.updates.try_recv();
        // A closed channel ends the thread at once, and states gathered earlier in this loop are
        // dropped unannounced.
        if (next.is_closed()) return false;
        if (!next.has_value()) break;
        // Only the newest state counts, but a seek in any of the waiting updates must survive: a
        // seek followed by a volume change gives the last state and still one Seeked signal.
        seeked = seeked || next.value().seeked;
        latest = std::move(next.value().state);
    }
    if (!latest) return true;
    std::vector<const char*> names = changed_properties(s.state, *latest);
    // Must come after the comparison, which needs the old state, and before the signals: sd-bus
    // fetches the announced values through the getters, which read `s.state`.
    s.state = std::move(*latest);
    if (!names.empty()) {
        // The sd-bus call takes a null-terminated list.
        names.push_back(nullptr);
        (void)sd_bus_emit_properties_changed_strv(s.bus.get(), kObjectPath, kPlayerInterface,
                                                  const_cast<char**>(names.data()));
    }
    if (seeked)
        (void)sd_bus_emit_signal(s.bus.get(), kObjectPath, kPlayerInterface, "Seeked", "x", position_now(s.state));
    return true;
}

// Sleeps until the bus has something, an update rings, or the bus's own
// deadline (a pending call's time-out) comes.
void wait_for_work(Service& s) {
    std::array<pollfd, 2> fds{};
    fds[0].fd = sd_bus_get_fd(s.bus.get());
    // Asked anew before each sleep, because sd-bus wants to wait for writing only while it has
    // output queued.
    fds[0].events = static_cast<short>(sd_bus_get_events(s.bus.get()));
    fds[1].fd = s.wakeup->fd;
    fds[1].events = POLLIN;
    int timeout_ms = -1;
    uint64_t until = UINT64_MAX;
    // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, and UINT64_MAX means none.
    // Without one, timeout_ms stays -1 and poll() sleeps until a descriptor is ready.
    if (sd_bus_get_timeout(s.bus.get(), &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        // Rounds up: 500 us left gives (500 + 999) / 1000 = 1 ms, where rounding down would give 0
        // and a busy loop until the deadline. The cap of 60,000 ms keeps the value within an int;
        // waking early only costs serve one more round.
        timeout_ms = until > now_us ? static_cast<int>(std::min<uint64_t>((until - now_us + 999) / 1000, 60'000)) : 0;
    }
    // One read resets the counter however often it was rung. Left unread, it would make each later
    // poll() return at once. Events on the bus are left for serve to process.
    if (::poll(fds.data(), fds.size(), timeout_ms) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        (void)::read(s.wakeup->fd, &count, sizeof count);
    }
}

// The "mpris" thread's body: serves until the UI thread drops its sender or
// the bus goes away (then one line on standard error).
void serve(std::unique_ptr<Service> s) {
    set_thread_name("mpris");
    for (;;) {
        // Updates come first, so that calls are answered from the newest state. A ring that
        // arrives after this check isn't lost: the eventfd stays readable and ends the next
        // poll(). Returning destroys the Service, which closes the connection and gives up the
        // name.
        if (!take_updates(*s)) return;
        for (;;) {
            const int r = sd_bus_process(s->bus.get(), nullptr);
            if (r < 0) {
                std::fprintf(stderr, "[mpris] session bus lost: %s\n", os_message(-r).c_str());
                return;
            }
            // Each call does one piece of work and returns a positive number while there may be
            // more. Only 0 means that nothing is left and the thread may sleep.
            if (r == 0) break;
        }
        wait_for_work(*s);
    }
}

}  // namespace

// Does all that can fail on the caller's thread and starts the "mpris" thread last, so each error
// reaches the caller as text. An early return closes the connection through Bus.
std::expected<MediaControls, std::string> start_media_controls(std::function<void()> wake) {
    auto bus = open_session_bus();
    if (!bus) return std::unexpected(bus.error());
    auto wakeup = std::make_shared<EventFd>();
    if (wakeup->fd < 0) return std::unexpected("cannot serve media controls: " + os_message(errno));
    auto to_ui = make_channel<MediaCommand>(std::move(wake));
    // The callback holds its own share of the EventFd, so a send made after the service thread has
    // ended still writes to an open descriptor and not to a reused number.
    auto from_ui = make_channel<MediaUpdate>([fd = wakeup] {
        const uint64_t one = 1;
        (void)::write(fd->fd, &one, sizeof one);
    });
    auto s = std::make_unique<Service>(
        Service{std::move(*bus), kBusName, std::move(to_ui.tx), std::move(from_ui.rx), wakeup, MediaState{}});

    // Both interfaces are in place before the name is requested, so a client that sees the name
    // appear can call them. The null slot ties each registration to the life of the connection.
    int r = sd_bus_add_object_vtable(s->bus.get(), nullptr, kObjectPath, kRootInterface, kRootVtable, s.get());
    if (r >= 0)
        r = sd_bus_add_object_vtable(s->bus.get(), nullptr, kObjectPath, kPlayerInterface, kPlayerVtable, s.get());
    if (r < 0) return std::unexpected("cannot serve media controls: " + os_message(-r));

    // The well-known name, unless another player (another library's
    // Tolvaren) has it: then the name the MPRIS rules give a second instance.
    r = sd_bus_request_name(s->bus.get(), s->name.c_str(), 0);
    // With flags 0 the request neither queues for a taken name nor replaces its owner; it fails
    // with -EEXIST. Process 4711 then asks for the name ending in ".instance4711".
    if (r == -EEXIST) {
        s->name += ".instance" + std::to_string(::getpid());
        r = sd_bus_request_name(s->bus.get(), s->name.c_str(), 0);
    }
    if (r < 0) return std::unexpected("cannot serve media controls: " + os_message(-r));

    // Built before the thread starts, because `s` is moved away there and its name could no longer
    // be read.
    MediaControls controls{s->name, std::move(from_ui.tx), std::move(to_ui.rx)};
    try {
        // Hands over the Service and its connection; from here on only the new thread may touch
        // them. Nobody joins it: it ends once the sender in `controls` is gone.
        std::thread(serve, std::move(s)).detach();
    } catch (const std::system_error& e) {
        return std::unexpected("cannot serve media controls: failed to spawn mpris thread: " + e.code().message());
    }
    return controls;
}

// Calls the Raise method that another process serves from kRootVtable. It opens a connection of
// its own for the one call, so it works without start_media_controls, and it blocks until the
// answer or the time-out.
std::expected<void, std::string> raise_media_player(const std::string& bus_name, std::chrono::milliseconds timeout) {
    auto bus = open_session_bus();
    if (!bus) return std::unexpected(bus.error());
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus->get(), &raw, bus_name.c_str(), kObjectPath, kRootInterface, "Raise");
    if (r < 0) return std::unexpected(os_message(-r));
    Message call(raw);
    // Only a running player should answer: never have the bus start one.
    (void)sd_bus_message_set_auto_start(call.get(), 0);
    BusError error;
    sd_bus_message* reply = nullptr;
    // sd-bus counts in microseconds: 1500 ms becomes 1,500,000. A timeout of 0 doesn't mean "don't
    // wait"; sd-bus then uses its default.
    const auto usec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    r = sd_bus_call(bus->get(), call.get(), usec, &error.error, &reply);
    // Takes ownership before the result is checked. After a failure `reply` is still null, and
    // unique_ptr doesn't call its deleter for that.
    Message answer(reply);
    if (r < 0) return std::unexpected(error.text(r));
    return {};
}

}  // namespace tolvaren::platform
