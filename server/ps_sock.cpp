#include "ps_sock.h"

ps_socket_timeouts socket_timeouts;
