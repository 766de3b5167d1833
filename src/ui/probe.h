// A debug hook through which widgets report what the user sees and where:
// a visible label and its screen rectangle. Tests install a sink and find
// rows, buttons and menu items by their text; without a sink it costs one
// pointer test.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolvaren {

struct ProbeItem {
    std::string label;
    ImVec2 min;
    ImVec2 max;
};

// Where reported items go; null (the default) turns reporting off.
void set_probe_sink(std::vector<ProbeItem>* sink);

namespace detail {
extern std::vector<ProbeItem>* g_probe_sink;
}

// Reports `label` with the rectangle of ImGui's last item.
inline void probe(std::string_view label) {
    if (detail::g_probe_sink != nullptr)
        detail::g_probe_sink->push_back({std::string(label), ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

// Reports `label` with an explicit rectangle (for painted texts).
inline void probe(std::string_view label, ImVec2 min, ImVec2 max) {
    if (detail::g_probe_sink != nullptr) detail::g_probe_sink->push_back({std::string(label), min, max});
}

}  // namespace tolvaren
