// The stub is built for size, but the loops that every byte of output passes through
// (decoding, match copies, the output sink, the input block) are built for speed: where
// the build defines VEXILSFX_HOT_FUNCTIONS, a unit built with -Os builds its VX_HOT
// functions as with -O2. Builds optimised for speed throughout leave VX_HOT empty.
#pragma once

#ifdef VEXILSFX_HOT_FUNCTIONS
#define VX_HOT __attribute__((optimize("O2")))
#else
#define VX_HOT
#endif
