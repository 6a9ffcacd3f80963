// tarnwell-root-helper: run by pkexec (or by root) to do the few things the application needs
// administrator rights for. See RootHelper.h for the verbs.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RootHelper.h"

#ifndef TW_UPDATE_PUBLIC_KEY
#define TW_UPDATE_PUBLIC_KEY ""
#endif

namespace {

// pkexec names the user who asked; run by root directly, root is that user.
bool InvokingUid(uid_t& uid)
{
    const char* text = getenv("PKEXEC_UID");
    if (!text) {
        uid = getuid();
        return true;
    }
    char* end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    if (!*text || *end || value > 0xFFFFFFFEul)
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    openlog("tarnwell-root-helper", LOG_PID, LOG_AUTHPRIV);
    umask(077);
    if (geteuid() != 0) {
        fprintf(stderr, "tarnwell-root-helper: must run as root (through pkexec)\n");
        return roothelper::kRefused;
    }
    roothelper::Config config;
    if (!InvokingUid(config.invokingUid)) {
        fprintf(stderr, "tarnwell-root-helper: PKEXEC_UID is not a user id\n");
        return roothelper::kRefused;
    }
    if (auto key = platform::PublicKeyFromHex(TW_UPDATE_PUBLIC_KEY)) {
        config.publicKey = *key;
        config.hasPublicKey = true;
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return roothelper::RunVerb(arguments, config);
}
