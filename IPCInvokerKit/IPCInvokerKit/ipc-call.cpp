// ipc-call: calls a whitelisted method of a peer over a named connection and prints its result.
//   ipc-call [--void] [--uid UID] [--trust UID,...] CONNECTION CLASS IDENTIFIER SELECTOR [ARGUMENT...]
// IDENTIFIER "-" addresses the class instead of an object. Arguments: null, true, false, i:N,
// d:X, s:TEXT; a bare integer is an integer, anything else a string. No arguments send a null
// argument array. The result is printed as null, true, 42, 1.5, "text" or [...]. Exit status: 0
// when the peer answered, 1 when it could not be reached, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IPCRemoteInvoker.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: ipc-call [--void] [--uid UID] [--trust UID,...] CONNECTION CLASS IDENTIFIER|- SELECTOR "
            "[ARGUMENT...]\n  arguments: null true false i:N d:X s:TEXT, a bare integer, or any text\n");
    return 2;
}

bool ParseInteger(const char* text, long long& value)
{
    if (!*text)
        return false;
    char* end = nullptr;
    errno = 0;
    value = strtoll(text, &end, 10);
    return errno == 0 && *end == '\0';
}

bool ParseUid(const char* text, uid_t& uid)
{
    long long v;
    if (!ParseInteger(text, v) || v < 0 || v > 0xfffffffeLL)
        return false;
    uid = static_cast<uid_t>(v);
    return true;
}

bool ParseArgument(const char* text, IPCValue& value)
{
    long long n;
    if (!strcmp(text, "null"))
        value = IPCValue();
    else if (!strcmp(text, "true"))
        value = IPCValue(true);
    else if (!strcmp(text, "false"))
        value = IPCValue(false);
    else if (!strncmp(text, "i:", 2)) {
        if (!ParseInteger(text + 2, n))
            return false;
        value = IPCValue(n);
    } else if (!strncmp(text, "d:", 2)) {
        char* end = nullptr;
        const double d = strtod(text + 2, &end);
        if (end == text + 2 || *end)
            return false;
        value = IPCValue(d);
    } else if (!strncmp(text, "s:", 2))
        value = IPCValue(text + 2);
    else if (ParseInteger(text, n))
        value = IPCValue(n);
    else
        value = IPCValue(text);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    IPCClientConfig config;
    bool useVoid = false;
    int i = 1;
    for (; i < argc && !strncmp(argv[i], "--", 2); ++i) {
        if (!strcmp(argv[i], "--void")) {
            useVoid = true;
        } else if (!strcmp(argv[i], "--uid") && i + 1 < argc) {
            if (!ParseUid(argv[++i], config.folderUid))
                return Usage();
        } else if (!strcmp(argv[i], "--trust") && i + 1 < argc) {
            std::string list = argv[++i];
            size_t start = 0;
            while (start <= list.size()) {
                size_t end = list.find(',', start);
                if (end == std::string::npos)
                    end = list.size();
                uid_t uid;
                if (!ParseUid(list.substr(start, end - start).c_str(), uid))
                    return Usage();
                config.trustedServers.insert(uid);
                start = end + 1;
            }
        } else {
            return Usage();
        }
    }
    if (argc - i < 4)
        return Usage();
    const std::string connection = argv[i], className = argv[i + 1], selector = argv[i + 3];
    std::optional<std::string> identifier;
    if (strcmp(argv[i + 2], "-") != 0)
        identifier = argv[i + 2];
    std::optional<IPCArray> params;
    for (int k = i + 4; k < argc; ++k) {
        IPCValue value;
        if (!ParseArgument(argv[k], value))
            return Usage();
        if (!params)
            params.emplace();
        params->push_back(value);
    }
    IPCRemoteInvoker client = IPCRemoteInvoker::IPCRemoteInvokerWithConnectionName(connection, config);
    std::optional<IPCValue> reply = client.invokeRemoteSelector(
        useVoid ? "__remoteInvoke:" : "__remoteInvokeWithReturnValue:",
        IPCRemoteInvoker::function2Array(className, identifier, selector, params));
    if (!reply) {
        fprintf(stderr, "ipc-call: no answer from %s\n", connection.c_str());
        return 1;
    }
    printf("%s\n", reply->describe().c_str());
    return 0;
}
