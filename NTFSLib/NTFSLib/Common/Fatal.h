#pragma once
// Internal consistency checks. Only conditions the engine's own code guarantees
// go through NTFS_ASSERT; anything volume contents can reach is an error number.

using NtfsFatalHook = void (*)(const char* condition, const char* file, int line, const char* function);

// The hook runs once before the process ends (flush, log, notifier). Returns the old hook.
NtfsFatalHook SetNtfsFatalHook(NtfsFatalHook hook);

[[noreturn]] void NtfsFatal(const char* condition, const char* file, int line, const char* function);

#define NTFS_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : NtfsFatal(#cond, __FILE__, __LINE__, __func__))
