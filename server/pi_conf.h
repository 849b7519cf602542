// The configuration file "ostrelsrv.conf" and the service's registry values.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

// One value of the settings.  The settings in force are replaced by the main
// thread's refresh while other threads read them (the log writers, the
// listener), so each value is loaded and stored whole.
template <typename T> class pi_setting {
public:
    constexpr pi_setting(T value = T{}) : value_(value) {}
    pi_setting(const pi_setting& other) : value_(other.value_.load(std::memory_order_relaxed)) {}
    pi_setting& operator=(const pi_setting& other) {
        value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    pi_setting& operator=(T value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator T() const { return value_.load(std::memory_order_relaxed); }
    T get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

// The addresses (network order) of the hosts ADMINHOSTS names, resolved when
// the file is read.  A command thread tests an address while the refresh
// replaces the settings, so the list is copied and read under its own lock.
class pi_address_list {
public:
    static constexpr int kMax = 32;
    pi_address_list() = default;
    pi_address_list(const pi_address_list& other) { *this = other; }
    pi_address_list& operator=(const pi_address_list& other);
    void clear();
    bool add(uint32_t address); // false when the list is full
    bool contains(uint32_t address) const;
    int count() const;

private:
    mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    int count_ = 0;
    uint32_t addresses_[kMax] = {};
};

struct server_settings {
    pi_setting<uint16_t> port = 20001;
    pi_setting<int> listener_on = 0;
    pi_setting<int> loopback_only = 0;
    pi_setting<int> probing_on = 1;
    pi_setting<uint32_t> probe_interval = 3;      // minutes
    pi_setting<uint32_t> max_log_size = 15728640; // bytes
    pi_setting<uint32_t> max_log_count = 4;
    pi_address_list admin_hosts; // ADMINHOSTS
};

extern server_settings current_settings; // the settings in force
extern uint16_t peer_port;               // from the registry value "Port"

// The configuration file's path (empty: none) and the modification time seen
// last, at full resolution so two saves within a second are both seen.
extern char config_path[256];
extern struct timespec config_seen;

// The service key in the machine's registry.
inline constexpr const char* PS_SERVICE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Ostrel_Service";

// What the refresh does to the listener and the event log; the agent's own
// routines unless a test records them.
struct config_actions {
    void (*start_listener)(const server_settings* settings);
    void (*stop_listener)();
    int (*listener_running)();
    void (*log_event)(int code, const server_settings* settings);
};
extern config_actions config_hooks;

// Resolves one host name of ADMINHOSTS into at most `max` IPv4 addresses
// (network order): their count, 0 when the name does not resolve.  The
// system's look-up unless a test puts its own.
using pi_host_resolver = int (*)(const char* name, uint32_t* out, int max);
extern pi_host_resolver pi_resolve_host;
int pi_system_resolve_host(const char* name, uint32_t* out, int max);

void ps_get_conf_path(char* path_out); // at least 256 bytes
void ps_read_registry_port();
void refresh_config();
void pi_read_conf(const char* path, server_settings* settings_out);
int pi_get_bool(const char* key, const char* value);
int pi_validate(const char* text);
