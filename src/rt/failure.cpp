/*
 * Throws BrokenInvariant with the given text and never returns.
 */
#include "rt/failure.hpp"

namespace rt {

void broken_invariant(const char* what) {
    throw BrokenInvariant(what);
}

}  // namespace rt
