// The per-frame update: the fixed order of work in every frame.
#include <imgui.h>

#include "app/app.h"

namespace tolvaren {

void App::update() {
    // 1. Visual style.

    // 2. Engine events.

    // 3. Scan results.

    // 4. Folder picker result.

    // 5. Re-tag messages.

    // 6. Playlist requests left by the sidebar.

    // 7-8. Cover request and result.

    // 9. Re-tag request.

    // 10. Folder request.

    // 11. Show the selected playlist.
    if (view == View::Playlist && selected_playlist != loaded_playlist) load_playlist();

    // 12. Layout.
    ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::Text("%zu tracks", tracks.size());
    ImGui::End();

    // 13. Apply the track list's action.

    // 14. The next frame comes within 250 ms: the frame loop never waits longer.
}

}  // namespace tolvaren
