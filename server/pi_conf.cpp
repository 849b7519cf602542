// The configuration file and the service's registry values.  Bad values are
// logged and replaced; they never stop the agent.  Text from the file and the
// registry is always an argument of a message, never its format.
#include "pi_conf.h"

#include "pi_log.h"
#include "pi_serv.h"
#include "pi_site.h"
#include "pi_util.h"
#include "ps_winutil.h"

#include <windows.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

server_settings current_settings;
uint16_t peer_port = 20001;
char config_path[256] = {};
struct timespec config_seen = {};

config_actions config_hooks = {start_http_thread, stop_http_thread, http_listener_running, ps_log_event};
pi_host_resolver pi_resolve_host = pi_system_resolve_host;

namespace {
constexpr const char* kFile = "pi_conf";
constexpr const char* kConfName = "ostrelsrv.conf";
constexpr uint32_t kMegabyte = 1048576;

// A run of digits as a number, saturated far above every range here.
uint64_t digits_value(const char* text) {
    uint64_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        if (value > 0xFFFFFFFFull)
            return 0xFFFFFFFFull + 1;
    }
    return value;
}

bool newer(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The path of the running executable, standing in for the service
// installation that writes "Imagepath".
bool own_executable(char* path, size_t size) {
    ssize_t length = readlink("/proc/self/exe", path, size - 1);
    if (length <= 0)
        return false;
    path[length] = '\0';
    return true;
}

// Writes the executable's path as "Imagepath"; true when the value is there.
bool write_imagepath(std::string* written) {
    char value[PATH_MAX];
    if (!own_executable(value, sizeof value))
        return false;
    *written = value;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return true; // used for this run even when it cannot be kept
    RegSetValueExA(key, "Imagepath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(key);
    return true;
}

// Reads "Imagepath" whole, whatever its length: ERROR_SUCCESS with its text
// and type, or the registry's answer (ERROR_FILE_NOT_FOUND when the key or
// the value is missing).
LONG read_imagepath(std::string* text, DWORD* type) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    std::vector<char> value(257);
    // A value that grows between the two readings is asked again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(value.size() - 1);
        rc = RegQueryValueExA(key, "Imagepath", nullptr, type, reinterpret_cast<BYTE*>(value.data()), &size);
        if (rc == ERROR_MORE_DATA) {
            value.assign(static_cast<size_t>(size) + 1, '\0');
            continue;
        }
        if (rc == ERROR_SUCCESS)
            text->assign(value.data(), strnlen(value.data(), size));
        break;
    }
    RegCloseKey(key);
    return rc;
}

// A value of a reading counted as bad: a key without its value, or a number
// or switch of the table whose value the table does not take as it stands.
// The first kBadLinesReported of a reading are reported one by one; the
// rest in one line at the end, so a damaged or huge file cannot flood the
// server log.
constexpr int kBadLinesReported = 10;

bool switch_key(const char* key) {
    return std::strcmp(key, "ENABLEPORT") == 0 || std::strcmp(key, "LOOPBACKBIND") == 0;
}

bool number_key(const char* key) {
    return std::strcmp(key, "PORTNUMBER") == 0 || std::strcmp(key, "PROBEINTERVAL") == 0 ||
           std::strcmp(key, "MAX_LOG_SIZE") == 0 || std::strcmp(key, "MAX_LOG_COUNT") == 0;
}

// Digits for the numbers, TRUE or FALSE in any case for the switches; any
// value of another key.
bool value_taken(const char* key, const char* value) {
    if (number_key(key))
        return pi_validate(value) != 0;
    if (!switch_key(key))
        return true;
    char upper[8];
    pi_upper_copy(upper, sizeof upper, value);
    return std::strcmp(upper, "TRUE") == 0 || std::strcmp(upper, "FALSE") == 0;
}

// A message of one line of the file, written when the line is reported.
template <typename... A> void line_debug(bool reported, const char* format, A... a) {
    if (reported)
        pi_debug(format, a...);
}

// A switch's value; a line not reported is a bad one, whose switch is off.
int switch_value(bool reported, const char* key, const char* value) {
    return reported ? pi_get_bool(key, value) : 0;
}
// ADMINHOSTS: host names or dotted addresses, comma-separated.  Each name is
// resolved now; one that does not resolve is logged and left out.
void read_admin_hosts(const char* value, pi_address_list* list) {
    list->clear();
    char hosts[256];
    std::snprintf(hosts, sizeof hosts, "%s", value);
    char* rest = nullptr;
    for (char* host = strtok_r(hosts, ",", &rest); host != nullptr; host = strtok_r(nullptr, ",", &rest)) {
        in_addr dotted{};
        if (inet_pton(AF_INET, host, &dotted) == 1) {
            list->add(dotted.s_addr);
            continue;
        }
        uint32_t found[pi_address_list::kMax];
        int count = pi_resolve_host(host, found, pi_address_list::kMax);
        if (count <= 0)
            pi_debug("ADMINHOSTS: host %s could not be resolved", host);
        for (int i = 0; i < count; ++i) {
            if (!list->add(found[i]))
                pi_debug("ADMINHOSTS: no room for the addresses of host %s", host);
        }
    }
}
} // namespace

pi_address_list& pi_address_list::operator=(const pi_address_list& other) {
    if (this == &other)
        return *this;
    uint32_t copy[kMax];
    pthread_mutex_lock(&other.lock_);
    int count = other.count_;
    std::memcpy(copy, other.addresses_, sizeof copy);
    pthread_mutex_unlock(&other.lock_);
    pthread_mutex_lock(&lock_);
    count_ = count;
    std::memcpy(addresses_, copy, sizeof copy);
    pthread_mutex_unlock(&lock_);
    return *this;
}

void pi_address_list::clear() {
    pthread_mutex_lock(&lock_);
    count_ = 0;
    pthread_mutex_unlock(&lock_);
}

bool pi_address_list::add(uint32_t address) {
    pthread_mutex_lock(&lock_);
    bool room = count_ < kMax;
    if (room)
        addresses_[count_++] = address;
    pthread_mutex_unlock(&lock_);
    return room;
}

bool pi_address_list::contains(uint32_t address) const {
    pthread_mutex_lock(&lock_);
    bool found = false;
    for (int i = 0; i < count_ && !found; ++i)
        found = addresses_[i] == address;
    pthread_mutex_unlock(&lock_);
    return found;
}

int pi_address_list::count() const {
    pthread_mutex_lock(&lock_);
    int count = count_;
    pthread_mutex_unlock(&lock_);
    return count;
}

int pi_system_resolve_host(const char* name, uint32_t* out, int max) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return 0;
    int count = 0;
    for (addrinfo* entry = found; entry != nullptr && count < max; entry = entry->ai_next) {
        uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (int i = 0; i < count && !seen; ++i)
            seen = out[i] == address;
        if (!seen)
            out[count++] = address;
    }
    freeaddrinfo(found);
    return count;
}

void ps_get_conf_path(char* path_out) {
    PI_TRACE_POINT(kFile);
    path_out[0] = '\0';
    std::string value;
    DWORD type = 0;
    LONG rc = read_imagepath(&value, &type);
    // Only a value that is not there is written; one that is there, however
    // it reads, is the administrator's and stays.
    if (rc == ERROR_FILE_NOT_FOUND) {
        type = REG_EXPAND_SZ;
        rc = write_imagepath(&value) ? ERROR_SUCCESS : rc;
    }
    if (rc != ERROR_SUCCESS) {
        pi_debug("Registry key %s could not be opened", PS_SERVICE_KEY);
        return;
    }
    if (type != REG_EXPAND_SZ) {
        pi_debug("registry key has invalid type %d", type);
        return;
    }
    pi_detail("ImagePath value %s", value.c_str());
    // The folder the value names holds the configuration file; its last
    // component must be the agent's executable.
    size_t slash = value.rfind('/');
    size_t folder = slash == std::string::npos ? 0 : slash + 1;
    const bool too_long = folder + std::strlen(kConfName) > 255;
    if (value.compare(folder, std::string::npos, PS_EXECUTABLE_NAME) != 0 || too_long) {
        if (too_long)
            pi_debug("Imagepath of %d characters: the configuration file's path "
                     "would pass 255",
                     static_cast<int>(value.size()));
        pi_debug("Invalid Imagepath %s", value.c_str());
        return;
    }
    std::memcpy(path_out, value.data(), folder);
    std::strcpy(path_out + folder, kConfName);
}

void ps_read_registry_port() {
    PI_TRACE_POINT(kFile);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PS_SERVICE_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        pi_debug("Registry key %s could not be opened", PS_SERVICE_KEY);
        return;
    }
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    LONG rc = RegQueryValueExA(key, "Port", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS && type == 0)
        return; // no value: the default stays
    if (type != REG_DWORD || size != sizeof value) {
        pi_debug("registry key has invalid type %d", type);
        return;
    }
    if (value >= 1 && value <= 65535) {
        peer_port = static_cast<uint16_t>(value);
        pi_debug("set registry port value %d", value);
    } else {
        pi_debug("Invalid registry port value %d", value);
    }
}

int pi_validate(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
    }
    return 1;
}

int pi_get_bool(const char* key, const char* value) {
    char upper[256];
    pi_upper_copy(upper, sizeof upper, value);
    int result = 0;
    if (std::strcmp(upper, "TRUE") == 0)
        result = 1;
    else if (std::strcmp(upper, "FALSE") != 0)
        pi_debug("Invalid value %s for param %s", value, key);
    pi_debug("returning value %s = %d for param %s", value, result, key);
    return result;
}

void pi_read_conf(const char* path, server_settings* settings_out) {
    PI_TRACE_POINT(kFile);
    *settings_out = server_settings{};
    server_settings& conf = *settings_out;
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        pi_debug("Failed to open file %s ", path);
        return;
    }
    bool bad_port = false;
    int bad_lines = 0;
    char line[256];
    for (int number = 1; std::fgets(line, sizeof line, file) != nullptr; ++number) {
        if (std::strchr(line, '=') == nullptr)
            continue;
        char* rest = nullptr;
        char* key = strtok_r(line, " \t=\n\r", &rest);
        if (key == nullptr || key[0] == '#')
            continue;
        pi_upper_copy(key, std::strlen(key) + 1, key);
        char* value = strtok_r(nullptr, " \t=\n\r", &rest);
        if (value == nullptr || value[0] == '#') {
            line_debug(++bad_lines <= kBadLinesReported, "Error line %d", number);
            continue;
        }
        const bool taken = value_taken(key, value);
        const bool reported = taken || ++bad_lines <= kBadLinesReported;
        if (std::strcmp(key, "PORTNUMBER") == 0) {
            conf.port = 20001;
            if (!taken) {
                line_debug(reported, "Invalid port number %s", value);
                bad_port = true;
            } else {
                uint64_t port = digits_value(value);
                if (port >= 1 && port <= 65535)
                    conf.port = static_cast<uint16_t>(port);
                pi_debug("Portnumber = %d", conf.port);
            }
        } else if (std::strcmp(key, "ENABLEPORT") == 0) {
            conf.listener_on = switch_value(reported, key, value);
            line_debug(reported, "Token = %s value = %s", key, value);
        } else if (std::strcmp(key, "LOOPBACKBIND") == 0) {
            conf.loopback_only = switch_value(reported, key, value);
            line_debug(reported, "Token %s = value = %s", key, value);
        } else if (std::strcmp(key, "PROBEINTERVAL") == 0) {
            if (!taken) {
                line_debug(reported, "Invalid probe interval %s", value);
                conf.probing_on = 1;
                conf.probe_interval = 3;
            } else {
                uint64_t minutes = digits_value(value);
                if (minutes == 0) {
                    conf.probing_on = 0;
                } else {
                    conf.probing_on = 1;
                    conf.probe_interval = minutes > 65535 ? 65535 : static_cast<uint32_t>(minutes);
                }
            }
            line_debug(reported, " conf->enableprobe= %d", conf.probing_on);
            line_debug(reported, " conf->probe_interval= %d", conf.probe_interval);
        } else if (std::strcmp(key, "MAX_LOG_SIZE") == 0) {
            if (!taken) {
                line_debug(reported, "Invalid log size %s", value);
                conf.max_log_size = 15 * kMegabyte;
            } else {
                uint64_t megabytes = digits_value(value);
                pi_debug("Max Log file size logsize[%d]", static_cast<uint32_t>(megabytes));
                if (megabytes == 0)
                    megabytes = 15;
                else if (megabytes > 25)
                    megabytes = 25;
                conf.max_log_size = static_cast<uint32_t>(megabytes) * kMegabyte;
                pi_debug("setting Log file size [%d]", conf.max_log_size);
            }
        } else if (std::strcmp(key, "MAX_LOG_COUNT") == 0) {
            if (!taken) {
                line_debug(reported, "Invalid log count %s", value);
                conf.max_log_count = 4;
            } else {
                uint64_t count = digits_value(value);
                pi_debug("Max Log file size logcount[%d]", static_cast<uint32_t>(count));
                if (count == 0)
                    count = 4;
                else if (count > PI_MAX_LOG_COUNT)
                    count = PI_MAX_LOG_COUNT;
                conf.max_log_count = static_cast<uint32_t>(count);
                pi_debug("setting Log file size maxlogcount[%d]", conf.max_log_count);
            }
        } else if (std::strcmp(key, "ADMINHOSTS") == 0) {
            read_admin_hosts(value, &conf.admin_hosts);
        } else {
            continue; // not a key of the agent
        }
        line_debug(reported, "Token = %s value = %s", key, value);
    }
    if (bad_lines > kBadLinesReported)
        pi_debug("%d more bad lines of %s not reported", bad_lines - kBadLinesReported, path);
    if (bad_port)
        conf.listener_on = 0;
    std::fclose(file);
}

void refresh_config() {
    PI_TRACE_POINT(kFile);
    struct stat status {};
    if (config_path[0] == '\0' || stat(config_path, &status) != 0) {
        // No file: the listener closes; the time seen stays, so the file is
        // read again only when it comes back newer.
        if (config_hooks.listener_running())
            config_hooks.stop_listener();
        return;
    }
    if (!newer(status.st_mtim, config_seen))
        return;
    config_seen = status.st_mtim;
    server_settings fresh;
    pi_read_conf(config_path, &fresh);

    bool running = config_hooks.listener_running() != 0;
    if (fresh.listener_on != 0) {
        if (!running) {
            config_hooks.start_listener(&fresh);
        } else if (fresh.port != current_settings.port ||
                   fresh.loopback_only != current_settings.loopback_only) {
            config_hooks.stop_listener();
            pi_sleep(10);
            config_hooks.start_listener(&fresh);
        }
    } else if (running) {
        config_hooks.stop_listener();
    }
    if (fresh.probing_on == 0)
        config_hooks.log_event(116, &fresh);
    // The log sizes take effect at once for both logs.
    current_settings.max_log_size = fresh.max_log_size;
    current_settings.max_log_count = fresh.max_log_count;
    pi_debug("log file size set to [%x]", fresh.max_log_size);
    pi_debug("number of backup log files [%d]", fresh.max_log_count);
    current_settings = fresh;
}
