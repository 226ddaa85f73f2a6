// The global record G and its initialisation. globalsCtor zero-fills the record and
// sets the few fields whose start value is not zero.
#include "globals.h"

#include <cstring>

#include "fileio.h"

Globals G;

namespace {

char star_pattern[] = "*";

}  // namespace
char* fnames[2] = {star_pattern, nullptr};

Globals* globalsCtor() {
    memset(&G, 0, sizeof G);
    G.include_patterns = fnames;
    G.exclude_patterns = fnames + 1;
    G.current_entry = &G.entry_batch[0];
    G.at_line_start = 1;
    G.echo_fd = -1;
    G.out_fd = -1;
    G.out_mode = (mode_t)-1;
    G.message_fn = VxpMessagePrnt;
    G.pause_fn = VxpMorePause;
    return &G;
}
