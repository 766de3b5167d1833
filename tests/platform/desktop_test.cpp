// The desktop side of the platform layer: the media controls served on a
// real session bus (the test runs under dbus-run-session and talks to them
// as a client would, through sd-bus). The instance lock is tested with the
// rest of the platform layer (platform_test.cpp), on every system.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/media_controls.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace tolvaren::platform;
using namespace std::chrono_literals;

namespace {

// The root and the player are two interfaces of one object, so both are reached at the same path
// and differ in the interface argument. The bus name serves twice: it is where a Client looks by
// default, and the stem from which the expected name of a second player is built.
constexpr const char* kName = "org.mpris.MediaPlayer2.tolvaren";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// Polls `done` for up to two seconds.
bool eventually(const std::function<bool()>& done) {
    // The condition is tested before the clock, so one that already holds returns without a sleep.
    // A condition that makes bus calls can overrun the two seconds by the length of its last call.
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A client on the session bus, as playerctl or the desktop's widget.
class Client {
public:
    // Opening the connection does not involve `dest`, so a Client can be made for a name nobody
    // owns yet; that shows later, as failing calls. EXPECT stands here because the ASSERT macros
    // return from the function and cannot be used in a constructor.
    explicit Client(std::string dest = kName) : dest_(std::move(dest)) { EXPECT_GE(sd_bus_open_user(&bus_), 0); }
    ~Client() { sd_bus_flush_close_unref(bus_); }
    // The connection is owned through a raw pointer, and `listen` hands `this` to sd-bus as
    // callback data. A copy would release the connection twice, and the callbacks would still fill
    // the first object.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::string text(const char* iface, const char* prop) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        char* value = nullptr;
        // A failed read gives "?", also when nobody owns the destination name; the instance test
        // relies on that to see a name given back. On success sd-bus allocates the string for the
        // caller, so it is copied into `out` and then freed; freeing the null left by a failure
        // does nothing.
        std::string out = sd_bus_get_property_string(bus_, dest_.c_str(), kPath, iface, prop, &e, &value) >= 0 ? value : "?";
        free(value);
        sd_bus_error_free(&e);
        return out;
    }
    // sd-bus writes through an untyped pointer, so the compiler cannot check that T fits `type`:
    // 'b' needs int, 'd' double and 'x' int64_t. A failed read marks the test as failed and yields
    // zero.
    template <class T>
    T trivial(const char* iface, const char* prop, char type) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        T value{};
        EXPECT_GE(sd_bus_get_property_trivial(bus_, dest_.c_str(), kPath, iface, prop, &e, type, &value), 0) << prop;
        sd_bus_error_free(&e);
        return value;
    }
    // sd-bus stores a D-Bus boolean as an int; reading into a bool would write past it.
    bool flag(const char* iface, const char* prop) { return trivial<int>(iface, prop, 'b') != 0; }
    double number(const char* prop) { return trivial<double>(kPlayer, prop, 'd'); }
    int64_t position() { return trivial<int64_t>(kPlayer, "Position", 'x'); }

    // Metadata, each value as text (a list: its entries joined by ",").
    std::map<std::string, std::string> metadata() {
        std::map<std::string, std::string> out;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* m = nullptr;
        // A failed read returns an empty map, which differs from what a service without a track
        // reports: that still has its trackid entry.
        if (sd_bus_get_property(bus_, dest_.c_str(), kPath, kPlayer, "Metadata", &e, &m, "a{sv}") < 0) {
            sd_bus_error_free(&e);
            return out;
        }
        sd_bus_message_enter_container(m, 'a', "{sv}");
        // Entering gives 1 for an entry and 0 at the end of the array, which ends the loop.
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            const char* contents = nullptr;
            // A variant can be entered only with the signature of what it holds, so that is peeked
            // at first, and it also picks the branch below.
            sd_bus_message_peek_type(m, nullptr, &contents);
            sd_bus_message_enter_container(m, 'v', contents);
            std::string value;
            const std::string type = contents;
            if (type == "s" || type == "o") {
                const char* s = nullptr;
                // Strings and object paths are both read as a pointer into the message, which
                // stays its owner. The text is copied here, before the message is released, and
                // must not be freed.
                sd_bus_message_read_basic(m, type[0], &s);
                value = s;
            } else if (type == "x") {
                int64_t x = 0;
                sd_bus_message_read_basic(m, 'x', &x);
                value = std::to_string(x);
            } else if (type == "as") {
                char** list = nullptr;
                // Unlike a single string, a list is allocated for the caller: the entries are
                // freed one by one as they are joined, then the array. Entries "A" and "B" give
                // "A,B"; the test on `p` covers a list left null.
                sd_bus_message_read_strv(m, &list);
                for (char** p = list; p && *p; ++p) {
                    value += (value.empty() ? "" : ",") + std::string(*p);
                    free(*p);
                }
                free(list);
            } else {
                // sd-bus refuses to leave a container that still has unread contents, so a type
                // not handled above is skipped over. A double would show as "(d)", which makes it
                // visible in a failed comparison.
                sd_bus_message_skip(m, contents);
                value = "(" + type + ")";
            }
            // Inner first: the variant, then the dictionary entry. Without both, the next turn of
            // the loop would not stand at the next entry.
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            out[key] = value;
        }
        sd_bus_message_unref(m);
        return out;
    }

    // Calls a method; the error's name when it fails, else "".
    template <class... Args>
    std::string call(const char* iface, const char* method, const char* types = "", Args... args) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // This blocks until the answer or a timeout, so whatever the service does before answering
        // has happened when it returns.
        const int r = sd_bus_call_method(bus_, dest_.c_str(), kPath, iface, method, &e, &reply, types, args...);
        // The error owns its name, so it is copied out before the error is freed.
        std::string out = r < 0 ? (e.name ? e.name : "failed") : "";
        sd_bus_message_unref(reply);
        sd_bus_error_free(&e);
        return out;
    }
    // The value goes through varargs as in `call`: "d" takes a double, "s" a C string, and "b" an
    // int, hence the 1 passed for Shuffle.
    template <class T>
    std::string set(const char* prop, const char* type, T value) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        const int r = sd_bus_set_property(bus_, dest_.c_str(), kPath, kPlayer, prop, &e, type, value);
        std::string out = r < 0 ? (e.name ? e.name : "failed") : "";
        sd_bus_error_free(&e);
        return out;
    }

    // Collects the Player's PropertiesChanged names and the Seeked positions.
    void listen() {
        // With no slot asked for, the match lives as long as the connection. The sender is left
        // open, so the path and the interface do the filtering. The call returns once the bus has
        // accepted the match, so a signal sent after `listen` is not missed.
        ASSERT_GE(sd_bus_match_signal(bus_, nullptr, nullptr, kPath, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", on_changed, this), 0);
        ASSERT_GE(sd_bus_match_signal(bus_, nullptr, nullptr, kPath, kPlayer, "Seeked", on_seeked, this), 0);
    }
    // Handles what arrived during `time`.
    void pump(std::chrono::milliseconds time) {
        // The callbacks run from sd_bus_process, so `changed` and `seeked` fill up during a pump.
        // It runs for the whole time even when a signal came early, which lets a test see that no
        // second one follows.
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            // A positive result means something was handled and more may be queued. Once drained,
            // the wait sleeps for at most 20'000 microseconds (20 ms), so the end is passed by
            // little.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sd_bus_wait(bus_, 20'000);
        }
    }
    // One entry per signal, holding the property names in the order of the message. Nothing clears
    // it here; a test does so between steps.
    std::vector<std::vector<std::string>> changed;
    std::vector<int64_t> seeked;

private:
    static int on_changed(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* iface = nullptr;
        sd_bus_message_read(m, "s", &iface);
        // The signal is the same for every interface at the path, and its first argument tells
        // which one changed; those of other interfaces are dropped.
        if (std::string(iface) != kPlayer) return 0;
        std::vector<std::string> names;
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            sd_bus_message_read(m, "s", &name);
            names.emplace_back(name);
            // The value is not looked at, but must be passed over before the entry can be left.
            sd_bus_message_skip(m, "v");
            sd_bus_message_exit_container(m);
        }
        static_cast<Client*>(self)->changed.push_back(std::move(names));
        return 0;
    }
    static int on_seeked(sd_bus_message* m, void* self, sd_bus_error*) {
        int64_t position = 0;
        sd_bus_message_read(m, "x", &position);
        static_cast<Client*>(self)->seeked.push_back(position);
        return 0;
    }

    std::string dest_;
    sd_bus* bus_ = nullptr;
};

// Times are in microseconds: a track of 180 s, 5 s in. `taken_at` matters as much as the position,
// as the service counts on from that moment while playing.
MediaState playing_state() {
    MediaState s;
    s.status = MediaStatus::Playing;
    s.track = MediaTrack{42, "Title", "Artist", "Album", 180'000'000};
    s.position_us = 5'000'000;
    s.taken_at = std::chrono::steady_clock::now();
    s.volume = 0.5;
    s.shuffle = true;
    s.loop = MediaLoop::Track;
    s.can_go_next = s.can_go_previous = s.can_play = s.can_pause = s.can_seek = true;
    return s;
}

// The next command the service handed over, if one comes within a second.
std::optional<MediaCommand> next_command(MediaControls& c) {
    auto r = c.commands.recv_timeout(1s);
    if (!r.has_value()) return std::nullopt;
    return std::move(r.value());
}

}  // namespace

TEST(MediaControls, ServesIdentityAndState) {
    auto controls = start_media_controls({});
    ASSERT_TRUE(controls) << controls.error();
    // The name the service really got is used, not kName: if an earlier test's service still held
    // kName, this one would run under an instance name.
    Client client(controls->bus_name);
    EXPECT_EQ(client.text(kRoot, "Identity"), "Tolvaren");
    EXPECT_EQ(client.text(kRoot, "DesktopEntry"), "tolvaren");
    EXPECT_TRUE(client.flag(kRoot, "CanRaise"));
    EXPECT_TRUE(client.flag(kRoot, "CanQuit"));
    EXPECT_FALSE(client.flag(kRoot, "HasTrackList"));
    EXPECT_EQ(client.text(kPlayer, "PlaybackStatus"), "Stopped");
    EXPECT_EQ(client.metadata(), (std::map<std::string, std::string>{
                                     {"mpris:trackid", "/org/mpris/MediaPlayer2/TrackList/NoTrack"}}));
    EXPECT_FALSE(client.flag(kPlayer, "CanPlay"));
    EXPECT_TRUE(client.flag(kPlayer, "CanControl"));
    for (const char* rate : {"Rate", "MinimumRate", "MaximumRate"}) EXPECT_EQ(client.number(rate), 1.0) << rate;

    // The update is taken in on the service's side some time after the send, so the status is
    // polled first; the rest of the same state can then be read directly.
    ASSERT_TRUE(controls->updates.send(MediaUpdate{playing_state(), false}));
    ASSERT_TRUE(eventually([&] { return client.text(kPlayer, "PlaybackStatus") == "Playing"; }));
    EXPECT_EQ(client.metadata(), (std::map<std::string, std::string>{{"mpris:trackid", "/org/tolvaren/track/42"},
                                                                      {"xesam:title", "Title"},
                                                                      {"xesam:artist", "Artist"},
                                                                      {"xesam:album", "Album"},
                                                                      {"mpris:length", "180000000"}}));
    EXPECT_EQ(client.text(kPlayer, "LoopStatus"), "Track");
    EXPECT_TRUE(client.flag(kPlayer, "Shuffle"));
    EXPECT_EQ(client.number("Volume"), 0.5);
    for (const char* can : {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek"})
        EXPECT_TRUE(client.flag(kPlayer, can)) << can;
    // While playing the position moves on by itself from the last state.
    const int64_t first = client.position();
    EXPECT_GE(first, 5'000'000);
    std::this_thread::sleep_for(200ms);
    // The sleep is 200'000 microseconds; asking for 150'000 leaves room for timing differences.
    EXPECT_GE(client.position() - first, 150'000);

    MediaState paused = playing_state();
    paused.status = MediaStatus::Paused;
    paused.loop = MediaLoop::Playlist;
    ASSERT_TRUE(controls->updates.send(MediaUpdate{paused, false}));
    ASSERT_TRUE(eventually([&] { return client.text(kPlayer, "PlaybackStatus") == "Paused"; }));
    EXPECT_EQ(client.text(kPlayer, "LoopStatus"), "Playlist");
    const int64_t still = client.position();
    std::this_thread::sleep_for(100ms);
    // Exact equality holds because a paused position does not depend on the clock.
    EXPECT_EQ(client.position(), still);
}

TEST(MediaControls, CallsAndSettingsBecomeCommands) {
    auto controls = start_media_controls({});
    ASSERT_TRUE(controls) << controls.error();
    Client client(controls->bus_name);
    struct Case {
        const char* name;
        std::function<std::string()> act;
        std::function<bool(const MediaCommand&)> expect;  // none: no command
        const char* error = "";
    };
    // The argument serves to name a type: `type` appears only inside decltype, which does not
    // evaluate it, so the inner lambda needs no capture.
    auto is = [](auto type) {
        return [](const MediaCommand& c) { return std::holds_alternative<decltype(type)>(c); };
    };
    // The cases share one service and run in order. Refusals come in two kinds: a bad LoopStatus
    // or OpenUri answers with an error, while a missing track, a negative position or Rate 2 is
    // answered normally and yields no command.
    const Case cases[] = {
        {"PlayPause", [&] { return client.call(kPlayer, "PlayPause"); }, is(media::PlayPause{})},
        {"Play", [&] { return client.call(kPlayer, "Play"); }, is(media::Play{})},
        {"Pause", [&] { return client.call(kPlayer, "Pause"); }, is(media::Pause{})},
        {"Stop", [&] { return client.call(kPlayer, "Stop"); }, is(media::Stop{})},
        {"Next", [&] { return client.call(kPlayer, "Next"); }, is(media::Next{})},
        {"Previous", [&] { return client.call(kPlayer, "Previous"); }, is(media::Previous{})},
        {"Raise", [&] { return client.call(kRoot, "Raise"); }, is(media::Raise{})},
        {"Quit", [&] { return client.call(kRoot, "Quit"); }, is(media::Quit{})},
        {"Seek", [&] { return client.call(kPlayer, "Seek", "x", int64_t{-3'000'000}); },
         [](const MediaCommand& c) { return std::get<media::Seek>(c).offset_us == -3'000'000; }},
        {"SetPosition", [&] { return client.call(kPlayer, "SetPosition", "ox", "/org/tolvaren/track/42", int64_t{30'000'000}); },
         [](const MediaCommand& c) {
             // The id is taken from the end of the object path: ".../track/42" gives 42. std::get
             // throws if another kind of command came, which gtest reports as a failure.
             const auto& p = std::get<media::SetPosition>(c);
             return p.track_id == 42 && p.position_us == 30'000'000;
         }},
        {"SetPosition without a track",
         [&] { return client.call(kPlayer, "SetPosition", "ox", "/org/mpris/MediaPlayer2/TrackList/NoTrack", int64_t{1}); },
         nullptr},
        {"SetPosition before the start", [&] { return client.call(kPlayer, "SetPosition", "ox", "/org/tolvaren/track/42", int64_t{-1}); },
         nullptr},
        {"Volume", [&] { return client.set("Volume", "d", 0.25); },
         [](const MediaCommand& c) { return std::get<media::SetVolume>(c).volume == 0.25; }},
        {"Shuffle", [&] { return client.set("Shuffle", "b", 1); },
         [](const MediaCommand& c) { return std::get<media::SetShuffle>(c).on; }},
        {"LoopStatus", [&] { return client.set("LoopStatus", "s", "Playlist"); },
         [](const MediaCommand& c) { return std::get<media::SetLoop>(c).loop == MediaLoop::Playlist; }},
        {"LoopStatus unknown", [&] { return client.set("LoopStatus", "s", "Sideways"); }, nullptr,
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Rate 0 pauses", [&] { return client.set("Rate", "d", 0.0); }, is(media::Pause{})},
        {"Rate 2 is ignored", [&] { return client.set("Rate", "d", 2.0); }, nullptr},
        {"OpenUri", [&] { return client.call(kPlayer, "OpenUri", "s", "file:///x.mp3"); }, nullptr,
         "org.freedesktop.DBus.Error.NotSupported"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.act(), c.error) << c.name;
        // The command is handed over before the call is answered.
        auto got = controls->commands.try_recv();
        // An empty function, from the nullptr in the table, means that no command may come.
        if (c.expect) {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_TRUE(c.expect(got.value())) << c.name;
        } else {
            EXPECT_FALSE(got.has_value()) << c.name;
        }
    }
}

TEST(MediaControls, AnnouncesChangesAndSeeks) {
    auto controls = start_media_controls({});
    ASSERT_TRUE(controls) << controls.error();
    Client client(controls->bus_name);
    // Listening starts before the first update; the signal for it would otherwise be lost.
    client.listen();
    MediaState s = playing_state();
    ASSERT_TRUE(controls->updates.send(MediaUpdate{s, false}));
    client.pump(300ms);
    // One update gives one signal naming all that changed, not one per property. The comparison
    // below also fixes the order of the names.
    ASSERT_EQ(client.changed.size(), 1u);
    EXPECT_EQ(client.changed[0], (std::vector<std::string>{"PlaybackStatus", "Metadata", "Volume", "Shuffle",
                                                           "LoopStatus", "CanGoNext", "CanGoPrevious", "CanPlay",
                                                           "CanPause", "CanSeek"}));
    EXPECT_TRUE(client.seeked.empty());
    client.changed.clear();

    // The same state again (a new position only): nothing to announce.
    s.position_us = 6'000'000;
    s.taken_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(controls->updates.send(MediaUpdate{s, false}));
    client.pump(200ms);
    EXPECT_TRUE(client.changed.empty());

    s.volume = 0.75;
    ASSERT_TRUE(controls->updates.send(MediaUpdate{s, false}));
    client.pump(200ms);
    ASSERT_EQ(client.changed.size(), 1u);
    EXPECT_EQ(client.changed[0], std::vector<std::string>{"Volume"});
    client.changed.clear();

    s.status = MediaStatus::Paused;
    s.position_us = 90'000'000;
    // The true flag marks a jump and brings the Seeked signal. Position itself is not among the
    // changed names, though it went from 6 s to 90 s.
    ASSERT_TRUE(controls->updates.send(MediaUpdate{s, true}));
    client.pump(200ms);
    ASSERT_EQ(client.changed.size(), 1u);
    EXPECT_EQ(client.changed[0], std::vector<std::string>{"PlaybackStatus"});
    EXPECT_EQ(client.seeked, std::vector<int64_t>{90'000'000});
}

TEST(MediaControls, ASecondPlayerGetsAnInstanceNameAndEitherCanBeRaised) {
    // The services of earlier tests give their names back as they end.
    Client probe(kName);
    // "?" means kName has no owner. Without this wait the first service could get an instance
    // name, and the check at the end, that dropping it frees kName, would prove nothing.
    ASSERT_TRUE(eventually([&] { return probe.text(kRoot, "Identity") == "?"; }));
    auto first = start_media_controls({});
    ASSERT_TRUE(first) << first.error();
    auto second = start_media_controls({});
    ASSERT_TRUE(second) << second.error();
    // Both services run in this process, so the suffix carries the test's own process id.
    EXPECT_EQ(second->bus_name, std::string(kName) + ".instance" + std::to_string(getpid()));

    ASSERT_TRUE(raise_media_player(second->bus_name, 2s));
    auto got = next_command(*second);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<media::Raise>(*got));
    // The command went to the addressed player alone, although both serve the same path.
    EXPECT_FALSE(first->commands.try_recv().has_value());

    auto missing = raise_media_player("org.mpris.MediaPlayer2.nobody", 2s);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());

    // Dropping the UI's end stops the service and gives the name back.
    first->updates = make_channel<MediaUpdate>().tx;
    // Assigning a new sender destroyed the old one, which closed the channel the service listens
    // to. The second player still runs, but keeps its instance name, so kName is free for the next
    // start.
    EXPECT_TRUE(eventually([&] { return probe.text(kRoot, "Identity") == "?"; }));
    auto again = start_media_controls({});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->bus_name, kName);
}

TEST(MediaControls, WithoutASessionBusEachSaysSoInOneLine) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string address = saved ? saved : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvaren-test-bus", 1);
    auto controls = start_media_controls({});
    auto raised = raise_media_player(kName, 1s);
    // Both results are taken and the address put back before the first ASSERT: a failing ASSERT
    // leaves the test at once, and later tests would then look for a bus at the made-up path.
    if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_FALSE(controls);
    EXPECT_TRUE(controls.error().starts_with("no session bus: ")) << controls.error();
    EXPECT_EQ(controls.error().find('\n'), std::string::npos);
    ASSERT_FALSE(raised);
    EXPECT_TRUE(raised.error().starts_with("no session bus: ")) << raised.error();
}
