#pragma once
// The verbs of tarnwell-root-helper, the one program the application runs as root (through
// pkexec and its polkit actions). Each verb has a fixed argument count and runs fixed argument
// vectors with a clean environment; anything else is refused before a tool runs.
//
//   install-package PKG SIG  install a signed update of package "tarnwell"
//   install-fuse             apt-get install -y --no-remove fuse3 libfuse2
//   load-fuse                modprobe fuse
//   install-plugin PKG       copy the plug-in (stelvane, corbeld, load_fuse) out of PKG, which
//                            must be <application folder>/Resources/installer.pkg, into that
//                            application folder (the one holding the Tarnwell program); the
//                            files must be the invoking user's, regular and writable by nobody
//                            else, and a copy is readable by no one its source kept out
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PackageSignature.h"

namespace roothelper {

enum ExitCode : int {
    kOk = 0,
    kRefused = 1,      // the input failed a check; no tool changed anything
    kUsage = 2,        // unknown verb or wrong arguments
    kToolFailed = 3,   // the installing tool ran and failed
    kUnsupported = 4,  // this system lacks the tool the verb needs
};

struct ToolResult {
    bool started = false;
    int exitStatus = -1;
    std::string output;
};
using ToolRunner = std::function<ToolResult(const std::vector<std::string>& arguments)>;

struct Config {
    std::string dpkg = "/usr/bin/dpkg";
    std::string dpkgDeb = "/usr/bin/dpkg-deb";
    std::string dpkgQuery = "/usr/bin/dpkg-query";
    std::string aptGet = "/usr/bin/apt-get";
    std::string modprobe = "/usr/sbin/modprobe";
    // Put before the verb-specific arguments of dpkg and of dpkg-query (tests: a scratch database).
    std::vector<std::string> dpkgOptions;
    std::vector<std::string> dpkgQueryOptions;
    // Each run makes a fresh 0700 folder here for its copy of the package.
    std::string workBase = "/var/cache/tarnwell-root-helper";
    std::string packageName = "tarnwell";
    uint64_t maxPackageBytes = 512ull << 20;
    // install-plugin: the application program a target folder must hold, and the files it copies
    // (the first `requiredPluginFiles` must be in the package).
    std::string applicationProgram = "Tarnwell";
    std::vector<std::string> pluginFiles{"stelvane", "corbeld", "load_fuse"};
    size_t requiredPluginFiles = 2;
    uint64_t maxPluginFileBytes = 256ull << 20;
    platform::Ed25519PublicKey publicKey{};
    bool hasPublicKey = false;
    // The user the package's files must belong to (PKEXEC_UID; root when run by root directly).
    uid_t invokingUid = 0;
    ToolRunner run;  // empty: the real programs, clean environment
    std::function<void(const std::string&)> log;  // empty: standard error and syslog
};

// Runs the verb in `arguments` (without the program name); answers the exit code.
int RunVerb(const std::vector<std::string>& arguments, const Config& config);

// The real tool runner: argv only, standard input /dev/null, a fixed PATH and C locale.
ToolResult RunTool(const std::vector<std::string>& arguments);

}  // namespace roothelper
