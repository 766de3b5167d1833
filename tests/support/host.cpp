/*
 * Runs shell commands for tests and answers a few questions about the running process, with one
 * implementation for Windows builds under Wine and one for POSIX systems. Paths put into a command
 * go through host_quoted first, which on Windows also maps them to the host's form. On POSIX the C
 * library runs the command and reports its status; under Wine both host_run and host_output go
 * through run_script, which hands over the command, its output and its status in files. A result
 * of -1 from host_run means that no exit status was obtained.
 */
#include "support/host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// fontconfig keeps a few allocations of its set-up for the life of the
// process (a bare FcInit + FcConfigSubstitute shows them too): not ours.
// Every test program links this file.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tolvaren::testing {

namespace {

// Inside single quotes the shell treats every character literally except the quote itself. Each
// one therefore closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
// An empty string becomes '', which still counts as one argument.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

#ifdef _WIN32
// Wine's own export that maps a Windows path to the host's.
using UnixName = char* (*)(const wchar_t*);

// Looked up once and kept. The result is null where kernel32 has no such export, and the other
// functions take that null as the sign of not running under Wine.
UnixName unix_name_function() {
    static const auto fn = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    return fn;
}

std::string host_path(const std::filesystem::path& path) {
    const UnixName fn = unix_name_function();
    if (fn == nullptr) return path.string();
    char* name = fn(std::filesystem::absolute(path).c_str());
    if (name == nullptr) return path.string();
    std::string out(name);
    // The returned name is freed from the process heap, so it is copied into `out` first.
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Wine starts a host program named by a Z:\ path as a host process, but
// does not wait for it: the script says it is done by writing its status
// file, which this polls.
int run_script(const std::string& command, std::string* output) {
    if (unix_name_function() == nullptr) return -1;
    static std::mt19937_64 rng{std::random_device{}()};
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tolvaren-host-" + std::to_string(rng()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path script = dir / "run.sh";
    const std::filesystem::path out = dir / "out";
    const std::filesystem::path status = dir / "status";
    {
        std::ofstream f(script, std::ios::binary);
        // The subshell keeps an `exit` in the command from ending the script before the status is
        // written. The newline before the closing parenthesis keeps a trailing # comment in the
        // command from swallowing it. The status is written under another name and then moved, so
        // the poll never reads an empty or partial file.
        f << "PATH=/usr/local/bin:/usr/bin:/bin\nexport PATH\n"
          << "( " << command << "\n) >" << host_quoted(out) << " 2>&1 </dev/null\n"
          << "echo $? >" << host_quoted(dir / "status.part") << "\n"
          << "mv " << host_quoted(dir / "status.part") << " " << host_quoted(status) << "\n";
    }
    // CreateProcessW may modify its command line, so this has to be a writable buffer.
    std::wstring cmdline = L"Z:\\bin\\sh " + std::filesystem::path(host_path(script)).wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::filesystem::remove_all(dir, ec);
        return -1;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Stays -1 if the deadline passes, since a status file that cannot be opened leaves it
    // untouched.
    int rc = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream s(status);
        if (s >> rc) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (output != nullptr) {
        std::ifstream o(out, std::ios::binary);
        output->assign(std::istreambuf_iterator<char>(o), {});
    }
    std::filesystem::remove_all(dir, ec);
    return rc;
}
#endif

}  // namespace

#ifdef _WIN32
// Decodes UTF-8 to UTF-16. A byte that is not part of a valid sequence becomes the lone surrogate
// 0xDC00 + byte, so 0xFF gives 0xDCFF. Encoded surrogates are rejected too, so decoded text cannot
// be confused with these escapes.
std::filesystem::path::string_type native(std::string_view text) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p;
        const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        bool ok = extra >= 0 && end - p > extra;
        for (int i = 1; ok && i <= extra; ++i) {
            ok = (p[i] & 0xC0) == 0x80;
            c = (c << 6) | (p[i] & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // `ok` is tested first, so kMin is not indexed with -1. The minimum rejects overlong
        // forms: C0 80 decodes to 0, below 0x80, and both bytes are escaped one by one.
        ok = ok && c >= kMin[extra] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        if (!ok) {
            out += static_cast<wchar_t>(0xDC00 + b);
            ++p;
            continue;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            // For U+1F600 the offset is 0xF600, which gives the pair 0xD83D 0xDE00.
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

int host_run(const std::string& command) { return run_script(command, nullptr); }

std::optional<std::string> host_output(const std::string& command) {
    std::string out;
    if (run_script(command, &out) != 0) return std::nullopt;
    return out;
}

std::string host_quoted(const std::filesystem::path& path) { return shell_quote(host_path(path)); }

void set_env(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

bool host_available() { return unix_name_function() != nullptr; }

bool under_wine() { return unix_name_function() != nullptr; }

namespace {
PROCESS_MEMORY_COUNTERS memory_counters() {
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    // On failure the counters are zeroed, so both memory readings become 0.
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) c = PROCESS_MEMORY_COUNTERS{};
    return c;
}
}  // namespace

int64_t resident_bytes() { return static_cast<int64_t>(memory_counters().WorkingSetSize); }

int64_t peak_resident_bytes() { return static_cast<int64_t>(memory_counters().PeakWorkingSetSize); }
#else
std::filesystem::path::string_type native(std::string_view text) { return std::string(text); }

int host_run(const std::string& command) {
    // The parentheses make the redirections cover the whole command, as in `a; b`, not just its
    // last part.
    const int rc = std::system(("( " + command + "\n) >/dev/null 2>&1 </dev/null").c_str());
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}

// The text includes stderr. A non-zero status discards it, so an empty string means success with
// no output.
std::optional<std::string> host_output(const std::string& command) {
    FILE* p = popen(("( " + command + "\n) 2>&1 </dev/null").c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return std::nullopt;
    return out;
}

std::string host_quoted(const std::filesystem::path& path) { return shell_quote(path.native()); }

void set_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

bool host_available() { return true; }

bool under_wine() { return false; }

int64_t resident_bytes() {
    long pages = 0, resident_pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident_pages) != 2) resident_pages = 0;
        std::fclose(f);
    }
    // The second field of statm counts pages: 300 pages of 4096 bytes give 1228800. It is 0 when
    // the file cannot be read.
    return int64_t{resident_pages} * sysconf(_SC_PAGESIZE);
}

int64_t peak_resident_bytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in kilobytes, hence the factor.
    return int64_t{u.ru_maxrss} * 1024;
}
#endif

}  // namespace tolvaren::testing
