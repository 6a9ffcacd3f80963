// A stand-in for the application's progress end: serves "tarnwell_cn_s2c" (SSDiskManager, to root
// only) as the user it runs as, and appends every __updateProgress:withInfoText: call to a file
// as one line: the code, a tab, the text with "\n" for line breaks.
//   progress-recorder FILE
// Runs until killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "IPCInvoker.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    FILE* out = fopen(argv[1], "a");
    if (!out)
        return 1;
    auto manager = std::make_shared<IPCInvokable>("SSDiskManager");
    manager->offer("__updateProgress:withInfoText:", [out](int code, std::string text) {
        std::string escaped;
        for (char c : text)
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        fprintf(out, "%d\t%s\n", code, escaped.c_str());
        fflush(out);
    });
    IPCServerConfig config;
    config.allowedPeers = {0};
    auto server = IPCInvoker::IPCInvokerWithConnectionName("tarnwell_cn_s2c", config);
    if (!server->isServing()) {
        fprintf(stderr, "progress-recorder: cannot serve at %s\n", server->socketPath().c_str());
        return 1;
    }
    server->registerInvokeObject(manager, std::string("SSDiskManager_IPC_OBJ_ID_DISKMANAGER"));
    server->registerSelector(manager, "__updateProgress:withInfoText:");
    fprintf(out, "ready\n");
    fflush(out);
    for (;;)
        pause();
}
