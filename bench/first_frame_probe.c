/* LD_PRELOAD probe for the start-up benchmarks: on the program's first buffer
 * swap, prints the milliseconds since the process started to standard error
 * and ends the process (bench/startup.sh), or lets it run on when
 * FIRST_FRAME_PROBE_CONTINUE is set (bench/rescan.sh). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double started_ms(void) {
    /* Field 22 of /proc/self/stat: start time in clock ticks since boot. */
    FILE* f = fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = buf;
    for (char* q = buf; *q; ++q)
        if (*q == ')') p = q; /* the command name may hold spaces */
    int field = 2;
    unsigned long long start = 0;
    for (char* tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " "))
        if (++field == 22) {
            start = strtoull(tok, NULL, 10);
            break;
        }
    return (double)start * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

static int g_reported;

void SDL_GL_SwapWindow(void* window) {
    void (*real)(void*) = (void (*)(void*))dlsym(RTLD_NEXT, "SDL_GL_SwapWindow");
    if (g_reported) {
        if (real) real(window);
        return;
    }
    g_reported = 1;
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    double now_ms = (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
    fprintf(stderr, "first frame after %.0f ms\n", now_ms - started_ms());
    fflush(stderr);
    if (real) real(window);
    if (!getenv("FIRST_FRAME_PROBE_CONTINUE")) _exit(0);
}
