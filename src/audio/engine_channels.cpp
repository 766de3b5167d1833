#include "audio/engine.h"

#include <utility>

namespace tolvaren {

std::pair<AudioEngine, AudioEngine::Ends> AudioEngine::detached(std::function<void()> wake) {
    auto [cmd_tx, cmd_rx] = make_channel<EngineCommand>();
    auto [ev_tx, ev_rx] = make_channel<EngineEvent>(std::move(wake));
    return {AudioEngine(std::move(cmd_tx), std::move(ev_rx)), Ends{std::move(cmd_rx), std::move(ev_tx)}};
}

namespace {

// Tells the engine's thread to end (it idles on without its command senders)
// and waits for it; nothing for a detached engine.
void shut_down(AudioEngine& engine) {
    if (!engine.worker.running()) return;
    (void)engine.commands.send(cmd::Shutdown{});
    engine.worker = platform::Worker();
}

}  // namespace

AudioEngine& AudioEngine::operator=(AudioEngine&& other) noexcept {
    if (this != &other) {
        shut_down(*this);
        commands = std::move(other.commands);
        events = std::move(other.events);
        worker = std::move(other.worker);
    }
    return *this;
}

AudioEngine::~AudioEngine() { shut_down(*this); }

}  // namespace tolvaren
