// The thread layer on POSIX threads.  Threads are detached: every one ends
// through ps_thread_exit and nobody joins it; the live count is how the
// agent knows they are gone.
#include "ps_thred.h"

#include "pi_site.h"
#include "ps_winutil.h"

#include <semaphore.h>

#include <cstdint>

namespace {
constexpr const char* kFile = "ps_thred";

// thread_lock serialises starts; count_lock guards the counts.
pthread_mutex_t thread_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;
int live_thread_count = 0; // guarded by count_lock
int max_thread_count = 0;  // guarded by count_lock

int add_to_count(int delta) {
    pthread_mutex_lock(&count_lock);
    live_thread_count += delta;
    if (live_thread_count > max_thread_count)
        max_thread_count = live_thread_count;
    int now = live_thread_count;
    pthread_mutex_unlock(&count_lock);
    return now;
}
} // namespace

namespace {
// A thread whose id its creator asks for: it reports the id, then runs the
// routine.  The record lives on the creator's stack until the report.
struct id_start {
    ps_thread_routine routine;
    void* arg;
    uint32_t id;
    sem_t reported;
};

void* report_id_then_run(void* start_arg) {
    auto* start = static_cast<id_start*>(start_arg);
    ps_thread_routine routine = start->routine;
    void* arg = start->arg;
    start->id = ps_thread_id();
    sem_post(&start->reported); // the record is the creator's again
    return routine(arg);
}
} // namespace

int ps_thread_create(void* arg, ps_thread_routine routine, pthread_t* handle_out) {
    return ps_thread_create(arg, routine, handle_out, nullptr);
}

int ps_thread_create(void* arg, ps_thread_routine routine, pthread_t* handle_out, uint32_t* id_out) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_thread_create: command %d 0x%08X, routine 0x%08X",
             static_cast<int>(reinterpret_cast<intptr_t>(arg)), arg, reinterpret_cast<void*>(routine));
    ps_mutex_lock(&thread_lock);
    // Counted before it can run (and end), so the count never dips below the
    // threads that run.
    int count = add_to_count(1);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t handle{};
    id_start start{routine, arg, 0, {}};
    int rc;
    if (id_out == nullptr) {
        rc = pthread_create(&handle, &attributes, routine, arg);
    } else {
        sem_init(&start.reported, 0, 0);
        rc = pthread_create(&handle, &attributes, report_id_then_run, &start);
        if (rc == 0) {
            while (sem_wait(&start.reported) != 0) {
            }
            *id_out = start.id;
        }
        sem_destroy(&start.reported);
    }
    pthread_attr_destroy(&attributes);
    pi_detail("pthread_create returns rc %d", rc);
    if (rc != 0) {
        count = add_to_count(-1);
    } else if (handle_out != nullptr) {
        *handle_out = handle;
    }
    pi_detail("   thread count = %d, max = %d", count, ps_max_thread_count());
    ps_mutex_unlock(&thread_lock);
    return rc;
}

void ps_thread_exit(int rc) {
    PI_TRACE_POINT(kFile);
    pi_entry("ps_thread_exit, rc %d", rc);
    int count = add_to_count(-1);
    pi_detail("  thread count = %d", count);
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(rc)));
}

int ps_thread_count() {
    pthread_mutex_lock(&count_lock);
    int n = live_thread_count;
    pthread_mutex_unlock(&count_lock);
    return n;
}

int ps_max_thread_count() {
    pthread_mutex_lock(&count_lock);
    int n = max_thread_count;
    pthread_mutex_unlock(&count_lock);
    return n;
}
