/* A malloc that fails on request, preloaded into a child interpreter by
 * tests/test_nomemory.py: it reaches the allocations the interpreter's own
 * hooks cannot (C++ operator new, the C library's thread-local storage).
 *
 *   nomalloc_fail(min, count): the next `count` calls of malloc for at least
 *   `min` bytes fail (count 0: every such call, until nomalloc_fail(0, 0)).
 *   nomalloc_failed(): how many calls failed so far.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>

static void *(*real_malloc)(size_t);
static volatile size_t fail_min;
static volatile long fail_left;  /* < 0: no limit */
static volatile long failed;

void nomalloc_fail(size_t min, long count) {
    fail_left = count > 0 ? count : -1;
    fail_min = min;
}

long nomalloc_failed(void) { return failed; }

void *malloc(size_t n) {
    if (fail_min && n >= fail_min && fail_left != 0) {
        if (fail_left > 0 && --fail_left == 0) fail_min = 0;
        ++failed;
        errno = ENOMEM;
        return NULL;
    }
    if (!real_malloc) real_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    return real_malloc(n);
}
