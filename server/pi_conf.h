// The configuration file "ostrelsrv.conf" and the service's registry values.
#pragma once

#include <cstdint>

struct server_settings {
    uint16_t port = 20001;
    int listener_on = 0;
    int loopback_only = 0;
    int probing_on = 1;
    uint32_t probe_interval = 3;      // minutes
    uint32_t max_log_size = 15728640; // bytes
    uint32_t max_log_count = 4;
};

extern server_settings current_settings; // the settings in force
extern uint16_t peer_port;               // from the registry value "Port"

void ps_get_conf_path(char* path_out); // at least 256 bytes
void ps_read_registry_port();
void refresh_config();
void pi_read_conf(const char* path, server_settings* settings_out);
int pi_get_bool(const char* key, const char* value);
int pi_validate(const char* text);
