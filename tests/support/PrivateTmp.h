#pragma once
// The mount service logs to a fixed path under /tmp. A test program that reads or plants that
// log enters a mount namespace of its own whose /tmp is a fresh tmpfs holding everything the
// host's /tmp holds (a clone or build tree under /tmp among it) bound back in, save the log.
// Other programs' FUSE mounts are dropped from the namespace first, so that it never keeps
// their servers alive after they unmount.
// True when the process now has a /tmp of its own; false (nothing changed) without the rights.
bool EnterPrivateTmp();
