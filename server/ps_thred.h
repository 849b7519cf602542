// The agent's thread layer: every thread but the main thread starts through
// ps_thread_create and ends through ps_thread_exit, so the live count counts
// every running thread.
#pragma once

#include <pthread.h>

#include <cstdint>

using ps_thread_routine = void* (*)(void*);

// 0 when the thread runs; nonzero when it could not be started (then it is not
// counted).  The thread is counted before it starts and the count taken back
// when the start fails, so the count is never below the threads running.
int ps_thread_create(void* arg, ps_thread_routine routine, pthread_t* handle_out);
// The same, and the new thread's id as the trace shows it (ps_thread_id) in
// *id_out: the call returns once the thread has reported it.
int ps_thread_create(void* arg, ps_thread_routine routine, pthread_t* handle_out, uint32_t* id_out);
[[noreturn]] void ps_thread_exit(int rc);
int ps_thread_count();
int ps_max_thread_count();
