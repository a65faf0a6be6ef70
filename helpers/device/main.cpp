// luhelper: the device helper program.
#include "helpers/device/helper_server.h"

int main(int argc, char** argv)
{
    return orvane::helper::helper_main(argc, argv);
}
