/* LD_PRELOAD probe for bench/text_memory.sh: measures every frame of the
 * program's frame loop, from the moment the loop has taken the waiting
 * events (SDL_PollEvent or SDL_WaitEventTimeout answers "none") to the
 * moment it comes back for more, which covers the layout, the font work, the
 * drawing and the buffer swap. Appends "END_MS WALL_MS CPU_MS" per frame to
 * the file named by TOLVAREN_FRAME_LOG: the end (CLOCK_REALTIME), the wall
 * time and the CPU time of the frame loop's thread (which excludes time the
 * system gave to other processes, and the renderer's own threads). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double clock_ms(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}
static double now_ms(void) { return clock_ms(CLOCK_REALTIME); }
static double cpu_ms(void) { return clock_ms(CLOCK_THREAD_CPUTIME_ID); }

static FILE* g_log;
static double g_frame_start = -1.0;
static double g_frame_cpu = 0.0;
static int g_depth; /* calls nested inside SDL's own */

static void frame_ended(void) {
    if (g_frame_start < 0.0) return;
    if (!g_log) {
        const char* path = getenv("TOLVAREN_FRAME_LOG");
        g_log = path ? fopen(path, "a") : NULL;
        if (!g_log) return;
        setvbuf(g_log, NULL, _IOLBF, 0);
    }
    double end = now_ms();
    fprintf(g_log, "%.1f %.3f %.3f\n", end, end - g_frame_start, cpu_ms() - g_frame_cpu);
    g_frame_start = -1.0;
}

/* With TOLVAREN_SWAP_LOG set, a key the search field acts on (typed text,
 * or BackSpace) is logged as "K END_MS" when the frame loop takes it from
 * SDL: the next swap after that line shows its effect. */
static FILE* g_swaps;
static int open_swap_log(void) {
    if (!g_swaps) {
        const char* path = getenv("TOLVAREN_SWAP_LOG");
        g_swaps = path ? fopen(path, "a") : NULL;
        if (!g_swaps) return 0;
        setvbuf(g_swaps, NULL, _IOLBF, 0);
    }
    return 1;
}
enum { kKeyDown = 0x300, kTextInput = 0x303, kBackSpace = 8 };
static void note_taken(const void* event) {
    const unsigned type = *(const unsigned*)event;
    const int sym = *(const int*)((const char*)event + 20); /* SDL_KeyboardEvent.keysym.sym */
    if ((type == kTextInput || (type == kKeyDown && sym == kBackSpace)) && open_swap_log())
        fprintf(g_swaps, "K %.1f\n", now_ms());
}

int SDL_PeepEvents(void* events, int count, int action, unsigned min_type, unsigned max_type) {
    static int (*real)(void*, int, int, unsigned, unsigned);
    if (!real) real = (int (*)(void*, int, int, unsigned, unsigned))dlsym(RTLD_NEXT, "SDL_PeepEvents");
    int got = real(events, count, action, min_type, max_type);
    if (g_depth == 0 && action == 2 /* SDL_GETEVENT */)
        for (int i = 0; i < got; ++i) note_taken((const char*)events + 56 * i); /* sizeof(SDL_Event) */
    return got;
}

int SDL_PollEvent(void* event) {
    static int (*real)(void*);
    if (!real) real = (int (*)(void*))dlsym(RTLD_NEXT, "SDL_PollEvent");
    if (g_depth == 0) frame_ended();
    ++g_depth;
    int got = real(event);
    --g_depth;
    if (g_depth == 0 && got && event) note_taken(event);
    if (g_depth == 0 && !got) {
        g_frame_start = now_ms();
        g_frame_cpu = cpu_ms();
    }
    return got;
}

int SDL_WaitEventTimeout(void* event, int timeout) {
    static int (*real)(void*, int);
    if (!real) real = (int (*)(void*, int))dlsym(RTLD_NEXT, "SDL_WaitEventTimeout");
    if (g_depth == 0) frame_ended();
    ++g_depth;
    int got = real(event, timeout);
    --g_depth;
    if (g_depth == 0 && got && event) note_taken(event);
    if (g_depth == 0 && !got) {
        g_frame_start = now_ms();
        g_frame_cpu = cpu_ms();
    }
    return got;
}

/* With TOLVAREN_SWAP_LOG set, also appends the end of every buffer swap
 * (CLOCK_REALTIME, ms) to that file: the moments a new picture was shown. */
void SDL_GL_SwapWindow(void* window) {
    static void (*real)(void*);
    if (!real) real = (void (*)(void*))dlsym(RTLD_NEXT, "SDL_GL_SwapWindow");
    real(window);
    if (open_swap_log()) fprintf(g_swaps, "%.1f\n", now_ms());
}
