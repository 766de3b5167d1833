#include "audio/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "audio/player.h"
#include "platform/threads.h"
#include "platform/path_text.h"
#include "util/text.h"

namespace tolvaren {

namespace {

// The engine wakes at least this often to refill the player and report progress.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
// While the output is lost, the default output is tried again this often.
constexpr auto RETRY_INTERVAL = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// A track prepared to follow: its command, its length and the player's
// number for its source.
struct Prepared {
    cmd::Prepare command;
    Duration total;
    uint64_t ticket = 0;
};

// The state the audio thread keeps besides its player.
class Engine {
public:
    Engine(Player& player, Sender<EngineEvent>& events, LoudnessReader loudness)
        : player_(player), events_(events), loudness_(std::move(loudness)) {}

    // Returns false for Shutdown.
    bool handle(EngineCommand command) {
        check_advance();  // a command after an advance is about the track heard now
        return std::visit([this](auto&& c) { return apply(std::move(c)); }, std::move(command));
    }

    // Whether the device has reached a prepared track: it is the current one
    // now. `replaced` is a prepared track a Prepare has just replaced: the
    // device may have got there first.
    void check_advance(const std::optional<Prepared>& replaced = std::nullopt) {
        const std::optional<uint64_t> reached = player_.take_advance();
        if (!reached) return;
        const Prepared* heard = nullptr;
        if (prepared_ && prepared_->ticket == *reached) heard = &*prepared_;
        if (replaced && replaced->ticket == *reached) heard = &*replaced;
        if (heard == nullptr) return;  // every source the player is given is one of these
        const uint64_t previous = serial_;
        serial_ = heard->command.serial;
        current_path_ = heard->command.path;
        total_ = heard->total;
        // When the replaced track is the one heard, the new one follows it;
        // there may be none (an empty path, or a file that did not open).
        if (prepared_ && heard == &*prepared_) prepared_.reset();
        active_ = true;
        (void)events_.send(ev::Advanced{serial_, previous});
        (void)events_.send_quietly(ev::Progress{player_.position(), total_, serial_});
    }

    // How long until the device reaches a prepared track already in its buffer.
    std::optional<std::chrono::nanoseconds> until_advance() const { return player_.until_advance(); }

    // One report: the position while a track is loaded, then Finished once it has played out.
    void report() {
        check_advance();
        if (!active_) return;
        (void)events_.send_quietly(ev::Progress{player_.position(), total_, serial_});
        if (player_.empty()) {
            (void)events_.send(ev::Finished{serial_});
            active_ = false;
            player_.stop();  // releases the file; a later Seek finds nothing loaded
        }
    }

    // Files that ended before their end: one line each. They play out like
    // any other, so what follows them plays.
    void report_problems() {
        while (auto problem = player_.take_problem()) std::fprintf(stderr, "[audio] %s\n", problem->c_str());
    }

    // Notices an output that went away or could not be opened again, says so
    // once, and tries the default output again every RETRY_INTERVAL until it
    // returns. Returns when to try next while it is lost.
    std::optional<Clock::time_point> watch_output(Clock::time_point now) {
        player_.check_output();
        if (player_.output_lost() && lost_since_ && now >= next_retry_) {
            (void)player_.wake();
            next_retry_ = now + RETRY_INTERVAL;
        }
        if (!player_.output_lost()) {
            if (lost_since_) {
                lost_since_.reset();
                (void)events_.send(ev::OutputBack{});
            }
            return std::nullopt;
        }
        if (!lost_since_) {
            lost_since_ = now;
            next_retry_ = now + RETRY_INTERVAL;
            std::fprintf(stderr, "[audio] output lost: %s; trying the default output again every second\n",
                         player_.output_error().c_str());
            (void)events_.send(ev::OutputLost{});
        }
        return next_retry_;
    }

private:
    bool apply(cmd::Play&& c) {
        player_.stop();  // the previous track goes silent now, whatever happens next
        prepared_.reset();
        auto source = Source::open(c.path, player_.format());
        if (!source) {
            (void)events_.send(ev::Error{"cannot open: " + display_path(c.path), c.serial, source.error()});
            active_ = false;
            return true;
        }
        total_ = source->total().value_or(c.duration);
        source->set_gain(gain_of(c.path, c.gain));
        current_path_ = c.path;
        player_.append(std::move(*source));
        player_.set_paused(false);  // a new track always starts audible
        serial_ = c.serial;
        active_ = true;
        return true;
    }
    bool apply(cmd::Prepare&& c) {
        prepare(std::move(c));
        return true;
    }
    bool apply(cmd::Pause&&) {
        player_.set_paused(true);
        return true;
    }
    bool apply(cmd::Resume&&) {
        player_.set_paused(false);
        return true;
    }
    bool apply(cmd::Seek&& c) {
        (void)player_.seek(c.position);  // a refused seek changes nothing
        // A prepared track already in the device's buffer went with the
        // old position: it is opened again.
        if (prepared_ && !player_.has_next()) prepare(std::move(prepared_->command));
        return true;
    }
    bool apply(cmd::SetGain&& c) {
        if (active_) player_.set_current_gain(gain_of(current_path_, c.gain));
        return true;
    }
    bool apply(cmd::SetVolume&& c) {
        player_.set_volume(c.volume);
        return true;
    }
    bool apply(cmd::LoadDecoders&&) {
        // A failure comes back with the first Play, which tries again.
        (void)Source::load_decoders();
        return true;
    }
    bool apply(cmd::Shutdown&&) { return false; }

    // Opens and decodes ahead the track to follow (none for an empty path).
    // One that cannot be opened is not prepared: the current track then
    // finishes as usual, and the Play that follows reports the error.
    void prepare(cmd::Prepare c) {
        std::optional<Source> source;
        Duration total;
        if (!c.path.empty()) {
            if (auto opened = Source::open(c.path, player_.format())) {
                total = opened->total().value_or(c.duration);
                opened->set_gain(gain_of(c.path, c.gain));
                source = std::move(*opened);
            }
        }
        // Opening can take a while (a slow disk, a network share): meanwhile
        // the device may have moved on into the track prepared before. That
        // one is then heard, and is what the advance reports; the new one
        // follows it.
        std::optional<Prepared> before = std::move(prepared_);
        prepared_.reset();
        const uint64_t ticket = player_.set_next(std::move(source));
        if (ticket != 0) prepared_ = Prepared{std::move(c), total, ticket};
        check_advance(before);
    }

    // The factor a file's loudness tags ask for; 1 for None or without a reader.
    float gain_of(const std::filesystem::path& path, GainKind kind) const {
        return kind == GainKind::None || !loudness_ ? 1.0f : loudness_(path, kind);
    }

    static std::string display_path(const std::filesystem::path& path) {
        return to_utf8_lossy(platform::path_to_bytes(path.native()));
    }

    Player& player_;
    Sender<EngineEvent>& events_;
    LoudnessReader loudness_;
    Duration total_;
    bool active_ = false;
    uint64_t serial_ = 0;
    std::filesystem::path current_path_;
    std::optional<Prepared> prepared_;
    std::optional<Clock::time_point> lost_since_;  // the output is lost, and that has been said
    Clock::time_point next_retry_;
};

}  // namespace

AudioEngine AudioEngine::start(std::function<void()> wake, LoudnessReader loudness) {
    auto [engine, ends] = detached(std::move(wake));
    engine.worker = platform::spawn_worker("audio", [commands = std::move(ends.commands), events = std::move(ends.events),
                                                     loudness = std::move(loudness)]() mutable {
        run_engine(std::move(commands), std::move(events), std::move(loudness));
    });
    return std::move(engine);
}

void run_engine(Receiver<EngineCommand> commands, Sender<EngineEvent> events, LoudnessReader loudness) {
    struct ThreadEnd {
        ~ThreadEnd() { release_audio_thread_state(); }
    } thread_end;  // runs last, after the output is closed
    auto output = AudioOutput::open_default();
    if (!output) {
        std::fprintf(stderr, "no audio output device found: %s\n", output.error().c_str());
        return;
    }
    auto player = Player::create(*output);
    if (!player) {
        std::fprintf(stderr, "could not create audio sink: %s\n", player.error().c_str());
        return;
    }
    Engine engine(*player, events, std::move(loudness));

    auto next_report = Clock::now() + POLL_INTERVAL;
    bool closed = false;
    std::optional<EngineCommand> woken_by;
    for (;;) {
        // Every waiting command is handled before anything else.
        if (woken_by) {
            if (!engine.handle(std::move(*woken_by))) break;
            woken_by.reset();
        }
        bool shutdown = false;
        for (;;) {
            auto next = commands.try_recv();
            if (!next.has_value()) {
                closed = next.is_closed();
                break;
            }
            if (!engine.handle(std::move(next).value())) {
                shutdown = true;
                break;
            }
        }
        if (shutdown) break;

        player->refill();
        engine.report_problems();
        const auto retry_at = engine.watch_output(Clock::now());
        engine.check_advance();
        if (Clock::now() >= next_report) {
            engine.report();
            next_report = Clock::now() + POLL_INTERVAL;
        }
        // The UI moves to a prepared track when its first sample is heard:
        // the loop wakes for it (within one device period).
        auto wake_at = next_report;
        if (auto left = engine.until_advance()) wake_at = std::min(wake_at, Clock::now() + *left);
        if (retry_at) wake_at = std::min(wake_at, *retry_at);

        // Sleep until the next report, but wake for a command so that Play,
        // Pause and Seek take effect at once. With every sender gone there is
        // nothing to wake for: the loop idles on.
        player->rest();
        if (closed) {
            std::this_thread::sleep_until(wake_at);
            continue;
        }
        // With the device resting nothing changes until a command comes: the
        // thread sleeps until then. A lost output is not resting: it is
        // tried again.
        const bool resting = player->resting() && !player->output_lost();
        auto next = resting ? commands.recv() : commands.recv_timeout(wake_at - Clock::now());
        if (resting) next_report = Clock::now();  // report at once when woken
        if (next.has_value()) woken_by.emplace(std::move(next).value());
    }
    player->stop();
}

}  // namespace tolvaren
