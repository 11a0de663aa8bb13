/* A plugin host's life with the library: load it, let a worker thread fail
 * a token function (which gives that thread its error cell), unload the
 * library while the thread still runs, then let the thread end. Repeated
 * past the process's number of thread-specific keys, each cycle must leave
 * no call into the unloaded code behind and no key used up.
 *
 * Usage: zm_unload_test LIBRARY [CYCLES] */
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef PTHREAD_KEYS_MAX
#define PTHREAD_KEYS_MAX 1024
#endif

typedef struct zm_key zm_key;

/* The library deletes its thread-specific key when it is unloaded, so that
 * a host loading it again and again runs out of no keys; a deleted key's
 * destructor is never called, so the cell of a worker still running then
 * (one int) is left to the worker and is lost when it ends. That is by
 * design, and LeakSanitizer, whenever the program runs under it (however it
 * was built in), would report it once a cycle at exit. The worker has it
 * ignore what the worker allocates in the library, and nothing else; weak,
 * so that a build without LeakSanitizer links too. */
void __lsan_disable(void) __attribute__((weak));
void __lsan_enable(void) __attribute__((weak));

struct worker {
    zm_key *(*open_key)(int);
    int *(*errno_location)(void);
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int failed_with;  /* the worker's zm_errno after its failed open, -1 until then */
    int *cell;        /* the worker's cell */
    int may_end;
};

static void *work(void *arg) {
    struct worker *w = arg;
    if (__lsan_disable) __lsan_disable();
    zm_key *key = w->open_key(0); /* no zm_init: refused */
    pthread_mutex_lock(&w->lock);
    w->failed_with = key == NULL ? *w->errno_location() : 0;
    w->cell = w->errno_location();
    if (__lsan_enable) __lsan_enable();
    pthread_cond_broadcast(&w->changed);
    while (!w->may_end) pthread_cond_wait(&w->changed, &w->lock);
    pthread_mutex_unlock(&w->lock);
    return NULL; /* the thread's specific data is torn down here */
}

/* One load, failure on a worker, unload, end of the worker. 0 when all
 * went as it must. */
static int cycle(const char *library, int n) {
    void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "cycle %d: dlopen: %s\n", n, dlerror());
        return 1;
    }
    struct worker w;
    memset(&w, 0, sizeof w);
    *(void **)&w.open_key = dlsym(lib, "zm_open_key");
    *(void **)&w.errno_location = dlsym(lib, "_zm_errno_location");
    if (w.open_key == NULL || w.errno_location == NULL) {
        fprintf(stderr, "cycle %d: the library lacks its entry points\n", n);
        return 1;
    }
    w.failed_with = -1;
    pthread_mutex_init(&w.lock, NULL);
    pthread_cond_init(&w.changed, NULL);
    int *main_cell = w.errno_location();

    pthread_t thread;
    if (pthread_create(&thread, NULL, work, &w) != 0) {
        fprintf(stderr, "cycle %d: no thread\n", n);
        return 1;
    }
    pthread_mutex_lock(&w.lock);
    while (w.failed_with == -1) pthread_cond_wait(&w.changed, &w.lock);
    pthread_mutex_unlock(&w.lock);
    int bad = 0;
    if (w.failed_with != 1 /* ZM_ERR_USB */) {
        fprintf(stderr, "cycle %d: the open failed with %d, not ZM_ERR_USB\n", n, w.failed_with);
        bad = 1;
    }
    if (w.cell == main_cell) {
        fprintf(stderr, "cycle %d: the worker shares the main thread's cell\n", n);
        bad = 1;
    }

    dlclose(lib);
    /* Unloaded for real, or the cycle proves nothing. */
    void *still = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (still != NULL) {
        fprintf(stderr, "cycle %d: the library stayed loaded after dlclose\n", n);
        dlclose(still);
        bad = 1;
    }

    pthread_mutex_lock(&w.lock);
    w.may_end = 1;
    pthread_cond_broadcast(&w.changed);
    pthread_mutex_unlock(&w.lock);
    pthread_join(thread, NULL);
    pthread_cond_destroy(&w.changed);
    pthread_mutex_destroy(&w.lock);
    return bad;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: zm_unload_test LIBRARY [CYCLES]\n");
        return 2;
    }
    const int cycles = argc > 2 ? atoi(argv[2]) : 2 * PTHREAD_KEYS_MAX + 100;
    for (int n = 0; n < cycles; ++n)
        if (cycle(argv[1], n) != 0) return 1;

    /* Every key the cycles made has been given back. */
    pthread_key_t key;
    if (pthread_key_create(&key, NULL) != 0) {
        fprintf(stderr, "after %d cycles no thread-specific key is left\n", cycles);
        return 1;
    }
    pthread_key_delete(key);
    printf("%d load, fail, unload, thread-end cycles\n", cycles);
    return 0;
}
