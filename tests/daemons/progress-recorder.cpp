// A stand-in for the application's progress end: serves "tarnwell_cn_s2c" (SSDiskManager, to root
// only) as the user it runs as, and appends every __updateProgress:withInfoText: call to a file
// as one line: the code, a tab, the text with "\n" for line breaks.
//   progress-recorder FILE
// With --never-answer it stands for an application that hangs: it accepts every connection,
// writes "connected" for each, and neither reads nor answers nor closes.
//   progress-recorder --never-answer FILE
// Runs until killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "IPCInvoker.h"

namespace {

int NeverAnswer(FILE* out)
{
    const std::string path = platform::ConnectionPath(platform::RuntimeDir(), getuid(), "tarnwell_cn_s2c");
    const int listening = platform::ListenUnix(path, getuid(), 0600);
    if (listening < 0) {
        fprintf(stderr, "progress-recorder: cannot serve at %s\n", path.c_str());
        return 1;
    }
    const int flags = fcntl(listening, F_GETFL);
    fcntl(listening, F_SETFL, flags & ~O_NONBLOCK);
    fprintf(out, "ready\n");
    fflush(out);
    for (;;) {
        if (accept4(listening, nullptr, nullptr, SOCK_CLOEXEC) >= 0) {
            fprintf(out, "connected\n");
            fflush(out);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const bool hang = argc == 3 && strcmp(argv[1], "--never-answer") == 0;
    if (argc != 2 && !hang)
        return 2;
    FILE* out = fopen(argv[argc - 1], "a");
    if (!out)
        return 1;
    if (hang)
        return NeverAnswer(out);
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
