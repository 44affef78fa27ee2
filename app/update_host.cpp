#include "app/update_host.h"

#include "http/http_proxy.h"

const char launcher_update_host[] = VARNHOLT_UPDATE_HOST;
const update_server_settings launcher_update_server = {VARNHOLT_UPDATE_PORT, VARNHOLT_UPDATE_TLS,
                                                       VARNHOLT_UPDATE_CA_FILE, VARNHOLT_UPDATE_KEYS,
                                                       VARNHOLT_UPDATE_PATCHES};

// Proxies from the environment only in a launcher built to take them; set before main() runs.
static const int proxy_environment_chosen = (set_proxy_environment_enabled(VARNHOLT_UPDATE_PROXY_ENV), 1);
