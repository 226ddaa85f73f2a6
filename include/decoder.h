// What every decoder of an entry's data keeps to, so that the extraction unit can treat
// them alike: it finds the decoder by the entry's method, calls it once per entry and
// maps its result to the entry's result in one place.
//
// Input: the entry's compressed bytes and nothing else, through the archive input of
// fileio.h. defer_leftover_input has limited the buffered input to them before the
// decoder runs: next_byte gives them one by one (-1 after the last), and a decoder that
// reads from G.in_next itself takes at most G.in_left bytes there and calls refill_input
// (only while G.compressed_left > 0) for more. A decoder never positions the archive.
//
// Output: only through flush, in pieces of at most WINDOW_SIZE bytes, in order, every
// piece but the last exactly WINDOW_SIZE bytes counted from the entry's first byte, so
// that the CRC, the text conversion and the declared-size limit see the same pieces
// whatever the method. flush sets G.output_over when the output passes the entry's
// declared size, and the decoder then stops (what it returns no longer counts); after a
// write error flush writes nothing more, and the decoder may run on to check the data.
//
// History: the bytes a decoder refers back to are its own output as it gave it to
// flush: G.window for the deflate decoder, a window of the entry's size for others. Any
// memory a decoder takes for an entry is bounded by the entry, not by what its data
// claim, and is given back before the decoder returns.
//
// Results: one of the family below; a decoder may have more codes of its own for bad
// data (inflate's table is in vxconsts.h), which all count as DECODE_BAD_DATA.
#pragma once

#include "vxconsts.h"

enum : int {
    DECODE_OK = 0,         // the data decoded to their end
    DECODE_BAD_DATA = 1,   // the data are not a valid stream of the method
    DECODE_NO_MEMORY = 3,  // the decoder could not have the memory the entry needs
};
static_assert((int)DECODE_OK == INFLATE_OK && (int)DECODE_BAD_DATA == INFLATE_BAD_DATA &&
                  (int)DECODE_NO_MEMORY == INFLATE_NO_MEMORY,
              "inflate's results are the decoders' results");
