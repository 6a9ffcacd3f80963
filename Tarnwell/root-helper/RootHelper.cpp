/*
 * Checks one verb and its arguments, then installs a package or plug-in or runs a fixed system
 * tool, answering with an exit code. RunVerb wraps the Config in a Context that all the steps
 * share for logging and for starting tools, so a caller can replace both. A package passes through
 * a private copy, a signature check, name and version checks, and then dpkg. A plug-in is read
 * through folder descriptors held open, with its sources checked as a group before copying starts.
 * Checks come before the change they guard, so their order matters.
 */
#include "RootHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TaskWrapper.h"
#include "UniqueFd.h"
#include "VersionNumber.h"

namespace roothelper {
namespace {

using Fd = platform::UniqueFd;

// Removes the run's private folder and what it holds, whatever way the verb ends.
class WorkFolder {
public:
    explicit WorkFolder(std::string path) : m_path(std::move(path)) {}
    ~WorkFolder()
    {
        // An empty path means there is no folder to remove; without this test the names below
        // would resolve against the root directory.
        if (m_path.empty())
            return;
        // rmdir removes only an empty folder, so a further file that a verb puts in here has to be
        // added to this list or the folder stays behind.
        for (const char* name : {"update.deb"})
            unlink((m_path + "/" + name).c_str());
        rmdir(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Holds a reference, not a copy, so the Config has to outlive the Context; RunVerb meets this by
// keeping both for the length of one call.
struct Context {
    const Config& config;
    void Log(const std::string& text) const
    {
        // A log function in the Config replaces both standard error and syslog rather than adding
        // to them.
        if (config.log) {
            config.log(text);
            return;
        }
        fprintf(stderr, "tarnwell-root-helper: %s\n", text.c_str());
        // The text is passed as an argument and not as the format, because it can contain a
        // caller's path and a percent sign there would otherwise be interpreted.
        syslog(LOG_NOTICE, "%s", text.c_str());
    }
    ToolResult Run(const std::vector<std::string>& arguments) const
    {
        return config.run ? config.run(arguments) : RunTool(arguments);
    }
};

// Strips blanks and line ends from both sides, as tool output ends in a line break: "1.2.3\n"
// gives begin 0 and end 4, so 5 characters are kept. Text of nothing but blanks gives an empty
// string.
std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// Opens a regular file for reading without following a final link. The node is looked at before
// it is opened for reading (opening a device or a FIFO as root can already do something), and the
// reading descriptor is made from that very node. -1 with errno, EINVAL for a node that is not a
// regular file; `st` describes what was opened.
int OpenRegularFile(int folderFd, const std::string& name, struct stat& st)
{
    // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of failing, so a link gets as
    // far as the S_ISREG test and ends as EINVAL, not as ENOENT. InstallPlugin relies on that
    // difference for optional files.
    Fd node(openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (node.get() < 0 || fstat(node.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Opening through /proc/self/fd reaches the node already held, whatever the name points to by
    // now. This needs /proc to be mounted; otherwise the open fails and -1 is returned.
    const int fd = open(("/proc/self/fd/" + std::to_string(node.get())).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    // Device and inode together identify a file, so a mismatch means that the descriptor is not
    // for the node described by `st`, and the caller's owner and size checks would not apply to
    // it.
    if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Opens a file of the invoking user without following a final symbolic link; -1 unless it is a
// regular file of that user of at most `maxBytes`.
int OpenUserFile(const Context& ctx, const std::string& path, uint64_t maxBytes)
{
    if (path.empty() || path[0] != '/') {
        ctx.Log("refused: not an absolute path: " + path);
        return -1;
    }
    struct stat st;
    Fd fd(OpenRegularFile(AT_FDCWD, path, st));
    if (fd.get() < 0) {
        ctx.Log("refused: cannot open " + path + " as a regular file: " + strerror(errno));
        return -1;
    }
    const char* why = nullptr;
    // Owner and size come from the `st` of the opened node, not from a second look at the path.
    // The size is only that of this moment, which is why CopyCapped counts again while reading.
    if (st.st_uid != ctx.config.invokingUid)
        why = "not owned by the invoking user";
    else if (static_cast<uint64_t>(st.st_size) > maxBytes)
        why = "larger than allowed";
    if (why) {
        ctx.Log(std::string("refused: ") + path + ": " + why);
        return -1;
    }
    // Ownership of the descriptor passes to the caller, which has to close it.
    return fd.release();
}

// Makes the folder or accepts an existing one. Since EEXIST also covers a link, a plain file or
// another user's folder, the result is tested with lstat: it must be a real directory, owned by
// the effective user, with no write bit for group or others. Mode 0755 passes, 0775 does not.
bool MakeRootFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

// Copies at most `maxBytes` from `from` into the new file `to`; false when more were there.
bool CopyCapped(int from, const std::string& to, uint64_t maxBytes)
{
    // O_EXCL makes the open fail if the name already exists, so the copy is never written into a
    // file somebody else prepared.
    Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return false;
    char buffer[1 << 16];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        total += static_cast<uint64_t>(n);
        // Tested before the chunk is written, so the copy never exceeds the limit. On failure the
        // partial file stays, and the caller's WorkFolder removes it.
        if (total > maxBytes)
            return false;
        // write may take fewer bytes than asked, so the rest is offered again from `done` on.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
    return fsync(out.get()) == 0;
}

// Reads until the buffer is full or input ends, since a single read may return less. The buffer is
// one byte larger than a signature: an Ed25519 signature has 64 bytes, so a 65-byte file gives
// total 65 and is refused instead of being cut to fit.
bool ReadSignature(int fd, std::string& signature)
{
    signature.assign(platform::kEd25519SignatureSize + 1, '\0');
    size_t total = 0;
    while (total < signature.size()) {
        ssize_t n = read(fd, signature.data() + total, signature.size() - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    if (total != platform::kEd25519SignatureSize)
        return false;
    signature.resize(total);
    return true;
}

// Asks dpkg-deb for one control field. A tool that did not start or failed gives an empty string,
// the same as an empty field, so callers have to treat empty as unusable.
std::string DebField(const Context& ctx, const std::string& deb, const std::string& field)
{
    ToolResult result = ctx.Run({ctx.config.dpkgDeb, "--field", deb, field});
    return result.started && result.exitStatus == 0 ? Trim(result.output) : "";
}

// Both user files are opened and the signature read before anything is created on disk. Each later
// step depends on the one before: the copy fixes the bytes, the signature vouches for them, and
// only then do the dpkg tools parse them.
int InstallPackage(const Context& ctx, const std::string& packagePath, const std::string& signaturePath)
{
    const Config& config = ctx.config;
    if (!config.hasPublicKey) {
        ctx.Log("refused: this build carries no update key");
        return kRefused;
    }
    Fd package(OpenUserFile(ctx, packagePath, config.maxPackageBytes));
    if (package.get() < 0)
        return kRefused;
    Fd signatureFile(OpenUserFile(ctx, signaturePath, platform::kEd25519SignatureSize));
    std::string signature;
    if (signatureFile.get() < 0 || !ReadSignature(signatureFile.get(), signature)) {
        ctx.Log("refused: no signature of " + std::to_string(platform::kEd25519SignatureSize) + " bytes");
        return kRefused;
    }

    if (!MakeRootFolder(config.workBase)) {
        ctx.Log("refused: work folder unusable: " + config.workBase);
        return kRefused;
    }
    // mkdtemp replaces the six X characters in place, so afterwards this string is the folder's
    // actual name.
    std::string folderTemplate = config.workBase + "/update.XXXXXX";
    if (!mkdtemp(folderTemplate.data())) {
        ctx.Log("refused: cannot make a work folder");
        return kRefused;
    }
    // Created straight after mkdtemp so that each return below removes the folder. It also lives
    // until dpkg has finished, which still needs the copy.
    WorkFolder folder(folderTemplate);
    std::string copy = folder.Path() + "/update.deb";
    // From here on only the copy counts: the user's file may change, ours does not.
    if (!CopyCapped(package.get(), copy, config.maxPackageBytes)) {
        ctx.Log("refused: package could not be copied within the size allowed");
        return kRefused;
    }
    {
        // The signature is checked against the copy that dpkg is later given, not against the
        // user's descriptor, whose content could differ by then.
        Fd copyFd(open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (copyFd.get() < 0 || !platform::VerifyFileSignature(copyFd.get(), signature, config.publicKey)) {
            ctx.Log("refused: the package's signature does not verify");
            return kRefused;
        }
    }
    std::string name = DebField(ctx, copy, "Package");
    std::string version = DebField(ctx, copy, "Version");
    if (name != config.packageName) {
        ctx.Log("refused: package is \"" + name + "\", not " + config.packageName);
        return kRefused;
    }
    if (!platform::IsVersion(version)) {
        ctx.Log("refused: package version \"" + version + "\" is not a version");
        return kRefused;
    }

    std::vector<std::string> query{config.dpkgQuery};
    query.insert(query.end(), config.dpkgQueryOptions.begin(), config.dpkgQueryOptions.end());
    // The doubled backslashes leave \t and \n for dpkg-query to expand itself. The answer is one
    // line, such as "installed", a tab, then "1.4.0".
    query.insert(query.end(), {"-W", "-f=${db:Status-Status}\\t${Version}\\n", config.packageName});
    ToolResult installed = ctx.Run(query);
    if (!installed.started) {
        ctx.Log("refused: dpkg-query could not run");
        return kRefused;
    }
    // dpkg-query exits with a nonzero status for a package it does not know, and then there is no
    // version to compare with, as on a first install.
    if (installed.exitStatus == 0) {
        std::string line = Trim(installed.output);
        size_t tab = line.find('\t');
        std::string state = line.substr(0, tab);
        std::string current = tab == std::string::npos ? "" : line.substr(tab + 1);
        // The comparison applies just to the state "installed". A package that was removed but
        // left its configuration reports "config-files", and any valid version may then be
        // installed.
        if (state == "installed" && !platform::IsNewerVersion(version, current)) {
            ctx.Log("refused: " + version + " is not newer than the installed " + current);
            return kRefused;
        }
    }

    std::vector<std::string> install{config.dpkg};
    install.insert(install.end(), config.dpkgOptions.begin(), config.dpkgOptions.end());
    install.insert(install.end(), {"-i", copy});
    ToolResult result = ctx.Run(install);
    if (!result.started || result.exitStatus != 0) {
        ctx.Log("dpkg -i failed with status " + std::to_string(result.exitStatus));
        return kToolFailed;
    }
    ctx.Log("installed " + config.packageName + " " + version);
    return kOk;
}

// Copies the open regular file `from` into `name` in the folder `folderFd`: a new file beside it,
// synced, then renamed over `name`, so that a half-copied program is never there under its name.
// The copy is a program (0755) but readable by no one the source kept out (`sourceMode`).
bool ReplaceFile(int from, mode_t sourceMode, int folderFd, const std::string& name, uint64_t maxBytes)
{
    const std::string temporary = "." + name + ".tw-new";
    // Clears a temporary file left by an interrupted run; O_EXCL below would otherwise fail on it
    // each time.
    unlinkat(folderFd, temporary.c_str(), 0);
    Fd out(openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (out.get() < 0)
        return false;
    char buffer[1 << 16];
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        total += static_cast<uint64_t>(n);
        if (total > maxBytes) {
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                ok = false;
            else
                done += w;
        }
    }
    // Keeps the source's read bits for group and others and shifts them by two to give the same
    // classes execute. Source 0644 gives 044 and 011, so 0755; 0640 gives 0750; 0600 gives 0700.
    // fchmod sets this exactly, as the umask does not affect it.
    const mode_t readers = sourceMode & 044;
    ok = ok && fchmod(out.get(), 0700 | readers | readers >> 2) == 0 && fsync(out.get()) == 0;
    if (ok && renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) == 0)
        return true;
    unlinkat(folderFd, temporary.c_str(), 0);
    return false;
}

// Works on the text alone: "/a/b" gives "/a", while "/a" and a name without a slash give "/". A
// trailing slash is not skipped, so callers pass paths without one, as realpath returns them.
std::string Parent(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int InstallPlugin(const Context& ctx, const std::string& packagePath)
{
    const Config& config = ctx.config;
    if (packagePath.empty() || packagePath[0] != '/') {
        ctx.Log("refused: not an absolute path: " + packagePath);
        return kRefused;
    }
    // Resolving links and ".." first makes the textual parents below the real ones. The result is
    // allocated by realpath and has to be freed.
    char* resolved = realpath(packagePath.c_str(), nullptr);
    if (!resolved) {
        ctx.Log("refused: cannot resolve " + packagePath + ": " + strerror(errno));
        return kRefused;
    }
    const std::string package = resolved;
    free(resolved);
    // The package decides nothing about where it goes: only the application folder it ships in.
    const std::string resources = Parent(package);
    // For /opt/app/Resources/installer.pkg, `resources` is /opt/app/Resources and the target is
    // /opt/app.
    const std::string target = Parent(resources);
    if (BaseName(package) != "installer.pkg" || BaseName(resources) != "Resources") {
        ctx.Log("refused: " + package + " is not an application's Resources/installer.pkg");
        return kRefused;
    }
    Fd targetFd(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // The program is looked up relative to the open folder, and has to be a regular file with at
    // least one execute bit; a link to a program does not count.
    if (targetFd.get() < 0 || fstatat(targetFd.get(), config.applicationProgram.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        ctx.Log("refused: " + target + " holds no " + config.applicationProgram + " program");
        return kRefused;
    }
    // From here on the package is reached from the folder held open, one step at a time: a path
    // walked again could lead elsewhere once a folder on the way has been renamed.
    const int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd resourcesFd(openat(targetFd.get(), "Resources", kFolder));
    // A failed step passes -1 on to the next, so the single test of payloadFd covers all three
    // folders.
    Fd packageFd(resourcesFd.get() < 0 ? -1 : openat(resourcesFd.get(), "installer.pkg", kFolder));
    Fd payloadFd(packageFd.get() < 0 ? -1 : openat(packageFd.get(), "Payload", kFolder));
    if (payloadFd.get() < 0) {
        ctx.Log("refused: " + package + " has no Payload folder");
        return kRefused;
    }
    // Every file is checked before the first one is copied: a regular file (no link) of the
    // invoking user that nobody else may write, as the package of install-package.
    struct Source {
        std::string name;
        int fd;
        mode_t mode;
    };
    std::vector<Source> files;
    // Source holds plain descriptors that nothing closes by itself, so each way out after the
    // first push_back has to call this.
    auto closeAll = [&files] {
        for (const Source& file : files)
            close(file.fd);
    };
    for (size_t i = 0; i < config.pluginFiles.size(); ++i) {
        const std::string& name = config.pluginFiles[i];
        struct stat fileStat;
        Fd fd(OpenRegularFile(payloadFd.get(), name, fileStat));
        // Only a file that is absent may be skipped, and only from index requiredPluginFiles on:
        // with the default of 2, stelvane and corbeld must be there and load_fuse may be missing.
        // An optional file that exists but is a link is still refused.
        if (fd.get() < 0 && errno == ENOENT && i >= config.requiredPluginFiles)
            continue;
        const char* why = nullptr;
        if (fd.get() < 0)
            why = "missing or not a regular file";
        else if (fileStat.st_uid != config.invokingUid)
            why = "not owned by the invoking user";
        else if ((fileStat.st_mode & 022) != 0)
            why = "writable by others";
        else if (static_cast<uint64_t>(fileStat.st_size) > config.maxPluginFileBytes)
            why = "larger than allowed";
        if (why) {
            closeAll();
            ctx.Log("refused: Payload/" + name + ": " + why);
            return kRefused;
        }
        // The checked descriptor itself is kept, so the copying loop reads the same file that
        // passed, even if its name has been given to another since.
        files.push_back({name, fd.release(), fileStat.st_mode});
    }
    // Files are replaced one after another and not as a set: when a later one fails, those already
    // renamed stay in place.
    for (const Source& file : files) {
        if (!ReplaceFile(file.fd, file.mode, targetFd.get(), file.name, config.maxPluginFileBytes)) {
            ctx.Log("could not install " + target + "/" + file.name + ": " + strerror(errno));
            closeAll();
            return kToolFailed;
        }
    }
    closeAll();
    ctx.Log("installed the plug-in into " + target);
    return kOk;
}

// Looks for the program first, so that a system without it answers kUnsupported and not
// kToolFailed. `arguments` must not be empty, as its first entry is the program's path.
int RunFixedTool(const Context& ctx, const std::vector<std::string>& arguments)
{
    if (access(arguments[0].c_str(), X_OK) != 0) {
        ctx.Log("unsupported: " + arguments[0] + " is not on this system");
        return kUnsupported;
    }
    ToolResult result = ctx.Run(arguments);
    if (!result.started || result.exitStatus != 0) {
        ctx.Log(arguments[0] + " failed with status " + std::to_string(result.exitStatus));
        return kToolFailed;
    }
    return kOk;
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return {};
    TaskWrapper::Options options;
    options.environment =
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "DEBIAN_FRONTEND=noninteractive"};
    TaskWrapper run = TaskWrapper::runTaskAtLaunchPath(arguments[0], {arguments.begin() + 1, arguments.end()}, options);
    // A tool ended by a signal reports -1, so callers that test for a nonzero status count it as
    // failed; absent output becomes an empty string.
    return {run.launched(), run.terminationSignal ? -1 : run.terminationStatus, run.response.value_or("")};
}

// The sizes compared include the verb itself, so install-package with its two paths needs 3. A
// known verb with one argument too many falls through to kUsage, as does an empty list.
int RunVerb(const std::vector<std::string>& arguments, const Config& config)
{
    Context ctx{config};
    const std::string verb = arguments.empty() ? "" : arguments[0];
    if (verb == "install-package" && arguments.size() == 3)
        return InstallPackage(ctx, arguments[1], arguments[2]);
    if (verb == "install-fuse" && arguments.size() == 1)
        return RunFixedTool(ctx, {config.aptGet, "install", "-y", "--no-remove", "fuse3", "libfuse2"});
    if (verb == "install-plugin" && arguments.size() == 2)
        return InstallPlugin(ctx, arguments[1]);
    if (verb == "load-fuse" && arguments.size() == 1)
        return RunFixedTool(ctx, {config.modprobe, "fuse"});
    ctx.Log("refused: unknown verb or wrong arguments");
    return kUsage;
}

}  // namespace roothelper
