/*
 * Picks pjsua's call count, which an environment value may lower.
 */
#include "W4SuaMaxCalls.h"

#include <cstdlib>

unsigned w4sua_max_calls(unsigned product) {
    if (const char* value = std::getenv("W4_TEST_MAX_CALLS")) {
        // Text that is not a number gives 0, and 0 or a count above product keeps product: "4"
        // with 32 gives 4, and "64" gives 32.
        const unsigned long count = std::strtoul(value, nullptr, 10);
        if (count > 0 && count <= product)
            return static_cast<unsigned>(count);
    }
    return product;
}
