// LUInstaller: the installer helper program.
#include "helpers/installer/job_server.h"

int main(int argc, char** argv)
{
    return orvane::installer::installerMain(argc, argv);
}
