// Runs the engine's install job once through the real client, as the
// program would at its start, and prints its result:
//   install_job_probe <authorize program> <bundle helper> <service folder>
// prints "RESULT: <code>" and "WHY: <words>". The job is looked for where
// the client always looks (the system's unit folder): tests run this in a
// mount namespace of their own with a folder of theirs mounted there.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/install/sm_job_client.h"
#include "platform/install/trusted_install_client.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    OV::SMJobClient::Places places;
    places.authorize = {argv[1]};
    places.bundleHelper = argv[2];
    places.removeWait = 0.1;
    OV::SMJobClient::setPlaces(places);
    OV::IPCConnection::setPrivilegedServiceFolder(argv[3]);
    OV::TrustedInstallClient::setReplyTimeout(5);
    std::string why;
    long result = OV::runTrustedInstallJob("com.orvanelabs.LUInstaller", false, false, &why);
    std::printf("RESULT: %ld\nWHY: %s\n", result, why.c_str());
    std::fflush(stdout);
    // Detached reader threads of the connection may still run.
    _exit(0);
}
