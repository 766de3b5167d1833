// The Linux folder picker with stand-in dialog programs on PATH: the path
// printed by the first one found is the result; a cancel, a failure or no
// program at all gives none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/folder_picker.h"
#include "support/temp_dir.h"

using tolvaren::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void fake_program(const fs::path& dir, const char* name, const std::string& body) {
    const fs::path file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
}

// Runs pick_folder with PATH set to `path` only.
std::optional<fs::path> pick_with_path(const fs::path& path) {
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", path.c_str(), 1);
    auto result = tolvaren::platform::pick_folder();
    setenv("PATH", saved.c_str(), 1);
    return result;
}

}  // namespace

TEST(PickFolder, UsesZenityThenKdialogAndTreatsFailureAsNone) {
    TempDir both, only_kdialog, cancelling, failing, none;
    // Arguments are passed as given, with no shell in between.
    fake_program(both.path(), "zenity",
                 "[ \"$1 $2\" = '--file-selection --directory' ] || exit 3\nprintf '/music/with space/ünï\\n'");
    fake_program(both.path(), "kdialog", "echo /from/kdialog");
    fake_program(only_kdialog.path(), "kdialog", "[ \"$1\" = --getexistingdirectory ] || exit 3\necho /from/kdialog");
    fake_program(cancelling.path(), "zenity", "exit 1");
    fake_program(cancelling.path(), "kdialog", "echo /not/asked");
    fake_program(failing.path(), "zenity", "echo /half/written; kill -9 $$");

    EXPECT_EQ(pick_with_path(both.path()), fs::path("/music/with space/ünï"));
    EXPECT_EQ(pick_with_path(only_kdialog.path()), fs::path("/from/kdialog"));
    EXPECT_EQ(pick_with_path(cancelling.path()), std::nullopt);
    EXPECT_EQ(pick_with_path(failing.path()), std::nullopt);
    EXPECT_EQ(pick_with_path(none.path()), std::nullopt);
}
