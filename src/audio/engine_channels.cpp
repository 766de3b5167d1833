#include "audio/engine.h"

namespace tolvaren {

std::pair<AudioEngine, AudioEngine::Ends> AudioEngine::detached(std::function<void()> wake) {
    auto [cmd_tx, cmd_rx] = make_channel<EngineCommand>();
    auto [ev_tx, ev_rx] = make_channel<EngineEvent>(std::move(wake));
    return {AudioEngine{std::move(cmd_tx), std::move(ev_rx)}, Ends{std::move(cmd_rx), std::move(ev_tx)}};
}

}  // namespace tolvaren
