#pragma once

// The directory that holds the running program (where the notifier program lives);
// "." until it is known, and the last known value when it cannot be had.
const char* G_GetCurrentProcessPath();
