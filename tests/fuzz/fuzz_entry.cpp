// libFuzzer entry point; VELLORO_FUZZ_CHECK names the check it runs.
#include <cstdio>
#include <cstdlib>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string error = velloro::fuzz::VELLORO_FUZZ_CHECK(data, size);
    if (!error.empty()) {
        std::fprintf(stderr, "property failed: %s\n", error.c_str());
        std::abort();
    }
    return 0;
}
