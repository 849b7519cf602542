// TEMPORARY: the runtime's routines the trace and logs call, until its
// branch lands.
#include "pi_conf.h"
#include "pi_serv.h"
#include "pi_util.h"
#include "ps_winutil.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

// Gives the globals and helpers the code under test links against: locks, stamps, printing and
// memory go to the C library, the device table starts empty, and the calls that open or query a
// device report failure.
server_settings current_settings;
ps_mutex device_table_lock = PTHREAD_MUTEX_INITIALIZER;
device_entry* devices = nullptr;
std::atomic<int> device_count{0};

void ps_print_line(const char* text) {
    printf("%s\n", text);
}
// Folds any pthread error number into 1; 0 means the lock is held.
int ps_mutex_lock(ps_mutex* lock) {
    return pthread_mutex_lock(lock) != 0;
}
int ps_mutex_unlock(ps_mutex* lock) {
    return pthread_mutex_unlock(lock) != 0;
}
// The buffer needs 32 bytes.
void ps_time_stamp(char* buffer) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    snprintf(buffer, 32, "%02d/%02d %02d:%02d:%02d ", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}
void* ps_malloc(size_t size) {
    return malloc(size);
}
void ps_free(void* block) {
    free(block);
}
HANDLE ps_open(const char*, DWORD, int) {
    return INVALID_HANDLE_VALUE;
}
int ps_close(HANDLE) {
    return 0;
}
int ps_ddioctl(HANDLE, DWORD, void*, DWORD) {
    return -1;
}
int pi_rnw_number_devices(const char*) {
    return -1;
}
