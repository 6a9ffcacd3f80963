#pragma once
// ntfs-3g writes its last changes and lets go of an image only after its unmount returns: a test
// that reads, copies or mounts the image next waits for it to end first.
#include <string>

// A shell command that waits (60 s at most) until no ntfs-3g serves `image` any more.
inline std::string Ntfs3gEnded(const std::string& image)
{
    return "for i in $(seq 1200); do pgrep -f -- '^ntfs-3g .*" + image + " ' >/dev/null || break; sleep 0.05; done";
}
