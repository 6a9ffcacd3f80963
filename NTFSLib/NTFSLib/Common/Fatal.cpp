#include "Common/Fatal.h"

// Declared here because <assert.h> hides it under NDEBUG; the message it prints
// names the function, file, line and condition.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                          const char* function) noexcept;

namespace {
NtfsFatalHook g_hook = nullptr;
bool g_inHook = false;
}

NtfsFatalHook SetNtfsFatalHook(NtfsFatalHook hook)
{
    NtfsFatalHook old = g_hook;
    g_hook = hook;
    return old;
}

void NtfsFatal(const char* condition, const char* file, int line, const char* function)
{
    // A failure inside the hook must not recurse into it.
    if (g_hook && !g_inHook) {
        g_inHook = true;
        g_hook(condition, file, line, function);
    }
    __assert_fail(condition, file, static_cast<unsigned int>(line), function);
}
