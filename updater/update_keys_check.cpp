// Configuration runs this on VARNHOLT_UPDATE_KEYS before anything is built: the launcher reads its keys
// with parse_update_keys, so the build accepts exactly the lists the launcher will read.
//
//   update_keys_check LIST     exit 0 when LIST can be read, else 1 with the reason on standard output
#include <cstdio>

#include "support/bounded_string.h"
#include "updater/release_signature.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        puts("usage: update_keys_check LIST");
        return 1;
    }
    update_key_set keys;
    bounded_string why;
    if (!parse_update_keys(argv[1], keys, why)) {
        printf("%s\n", why.c_str());
        return 1;
    }
    return 0;
}
