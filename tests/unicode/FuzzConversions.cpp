// libFuzzer target: every conversion keeps its bounds and its contract on any input.
#include <cstdio>
#include <cstdlib>

#include "ConversionInvariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (const char* failure = CheckConversionInvariants(data, size)) {
        std::fprintf(stderr, "%s\n", failure);
        std::abort();
    }
    return 0;
}
