// The folder picker on Linux: the desktop's own dialog program (zenity, else
// kdialog) started as a child process with a fixed argument list and no
// shell; the chosen folder comes back on its standard output.
#include "platform/folder_picker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace tolvaren::platform {

namespace {

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Owns posix_spawn's file actions.
struct FileActions {
    posix_spawn_file_actions_t actions;
    bool ok = posix_spawn_file_actions_init(&actions) == 0;
    ~FileActions() {
        if (ok) posix_spawn_file_actions_destroy(&actions);
    }
};

enum class Outcome { NotInstalled, Closed };

// Runs one dialog program; `chosen` receives its output when it exits with 0.
Outcome run_dialog(const char* const* argv, std::optional<std::filesystem::path>& chosen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Outcome::Closed;
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    FileActions fa;
    if (!fa.ok) return Outcome::Closed;
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), STDOUT_FILENO);
    // GTK and KDE chatter on standard error; it is not ours to show.
    posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &fa.actions, nullptr, const_cast<char* const*>(argv), environ);
    write_end.reset();
    if (err != 0) return err == ENOENT ? Outcome::NotInstalled : Outcome::Closed;

    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 1 is a cancel; anything but a clean 0 yields no folder.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Outcome::Closed;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty()) chosen = std::filesystem::path(out);
    return Outcome::Closed;
}

}  // namespace

std::optional<std::filesystem::path> pick_folder() {
    static const char* const kZenity[] = {"zenity", "--file-selection", "--directory", nullptr};
    static const char* const kKdialog[] = {"kdialog", "--getexistingdirectory", nullptr};
    std::optional<std::filesystem::path> chosen;
    if (run_dialog(kZenity, chosen) == Outcome::NotInstalled) (void)run_dialog(kKdialog, chosen);
    return chosen;
}

}  // namespace tolvaren::platform
