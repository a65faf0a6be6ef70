// lumiret-scan: drives the recovery engine from the command line.

#include <cstdio>
#include <cstring>

#include "lumiret_version.h"

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("lumiret-scan %s\n", LUMIRET_VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: lumiret-scan --version\n");
    return 2;
}
