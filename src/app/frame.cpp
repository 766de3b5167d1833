// The per-frame update: the fixed order of work in every frame.
#include <imgui.h>

#include "app/app.h"

namespace tolvaren {

void App::update() {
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
}

}  // namespace tolvaren
