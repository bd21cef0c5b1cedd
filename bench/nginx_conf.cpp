// Prints the nginx configuration of the tests (tests/support/nginx_conf.h)
// for bench/run_transport_count.sh, built with the project's own include
// folders so that the script needs to know none of them.
//
//   nginx_conf DIR PORT CERT_DIR   (access log DIR/access.log)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/support/nginx_conf.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: nginx_conf DIR PORT CERT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int port = std::atoi(argv[2]);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "nginx_conf: bad port %s\n", argv[2]);
        return 2;
    }
    std::fputs(qxfbtest::nginxConfig(dir, static_cast<uint16_t>(port), false, argv[3], dir + "/access.log").c_str(),
               stdout);
    return 0;
}
