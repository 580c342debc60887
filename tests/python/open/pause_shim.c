/* Stops the process it is preloaded into (LD_PRELOAD) at chosen file-system
 * calls until a test lets it go on, so that a test can act at an exact step
 * of a sweep in that process.
 *
 * PAUSE_DIR: a folder the test watches. PAUSE_ON: the calls to stop at,
 * "marker" (an openat of "manifest.json" through a directory descriptor)
 * and/or "rename" (of a path that begins with PAUSE_UNDER). The n-th stop
 * (from 1) makes the file "<n>.<call>" there, holding the call's paths one to
 * a line, and waits until "<n>.go" or "release" appears (at most 120 s). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int stops;

static int exists(const char *dir, const char *name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return access(path, F_OK) == 0;
}

static void stop_at(const char *call, const char *a, const char *b) {
    const char *dir = getenv("PAUSE_DIR"), *on = getenv("PAUSE_ON");
    if (!dir || !on || !strstr(on, call) || exists(dir, "release")) return;
    int n = __atomic_add_fetch(&stops, 1, __ATOMIC_SEQ_CST);
    char part[4096], record[4096], go[64];
    snprintf(part, sizeof part, "%s/%d.part", dir, n);
    snprintf(record, sizeof record, "%s/%d.%s", dir, n, call);
    snprintf(go, sizeof go, "%d.go", n);
    FILE *f = fopen(part, "w");
    if (!f) return;
    fprintf(f, "%s\n%s\n", a, b);
    fclose(f);
    link(part, record); /* the record appears whole */
    unlink(part);
    struct timespec pause = {0, 1000000};
    for (int i = 0; i < 120000 && !exists(dir, go) && !exists(dir, "release"); ++i) nanosleep(&pause, NULL);
}

int openat(int dirfd, const char *name, int flags, ...) {
    unsigned mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    if (dirfd >= 0 && strcmp(name, "manifest.json") == 0) stop_at("marker", name, "");
    return (int)syscall(SYS_openat, dirfd, name, flags, mode);
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    const char *under = getenv("PAUSE_UNDER");
    if (under && strncmp(from, under, strlen(under)) == 0) stop_at("rename", from, to);
    return real(from, to);
}
