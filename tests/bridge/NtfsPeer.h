#pragma once
// ntfs-3g as the peer on a test's NTFS image: it makes what other systems leave on a volume
// (hard links, links of its own kinds, sparse files) and says how it sees a volume afterwards.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Ntfs3g.h"

namespace NtfsPeer {

// Runs `script` (bash) with $M the ntfs-3g mount of `image` (made in `work`) as its working
// folder, then unmounts and waits until ntfs-3g lets go of the image. What the script prints is
// put in `output`; false when ntfs-3g could not mount or the script failed.
inline bool Run(const std::string& work, const std::string& image, const std::string& script, std::string& output)
{
    const std::string point = work + "/ntfs-3g";
    const std::string out = work + "/ntfs-3g.out";
    const std::string file = work + "/ntfs-3g.sh";
    mkdir(point.c_str(), 0755);
    if (FILE* f = std::fopen(file.c_str(), "w")) {
        const std::string text = "ntfs-3g '" + image + "' '" + point + "' || exit 1\nM='" + point +
                                 "'\n(cd \"$M\" && set -e\n" + script + "\n) >'" + out +
                                 "' 2>&1\nrc=$?\nfusermount -u \"$M\" || umount \"$M\"\n" + Ntfs3gEnded(image) +
                                 "\nexit $rc\n";
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    const int status = std::system(("bash '" + file + "'").c_str());
    output.clear();
    if (FILE* f = std::fopen(out.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            output.append(buffer, n);
        std::fclose(f);
    }
    return status == 0;
}

// The other systems' judgement of the image (check-volume, with a manifest when given); true
// when it finds nothing, with its report in `report`.
inline bool CheckVolume(const std::string& image, std::string& report, const std::string& manifest = "")
{
    const std::string command =
        std::string("'") + TW_ORACLE_TOOLS + "/check-volume' ntfs '" + image + "' " + (manifest.empty() ? "" : "'" + manifest + "'") + " 2>&1";
    report.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        report += buffer;
    return pclose(pipe) == 0;
}

} // namespace NtfsPeer
