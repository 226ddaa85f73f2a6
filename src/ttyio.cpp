// Terminal control: the terminal's size, single-key reads without echo and line
// buffering, and the restoration of the terminal after a key wait. Owns echo_fd and the
// terminal state saved for the wait.
#include "ttyio.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "globals.h"

namespace {

// The terminal's state as it was before the key wait changed it, complete, so that a
// signal during the wait can put back exactly that. Valid while echo_fd is not -1.
struct termios saved_tty;

// Keeps the compiler from moving stores across it, so that a signal handler on this thread
// sees them in program order (the <atomic> header is not available to the static stub).
inline void signal_fence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

}  // namespace

// Safe in a signal handler: tcsetattr is, and TCSANOW does not wait for output to drain
// (a terminal stopped by flow control would otherwise hold the handler for ever).
void Echon() {
    int fd = G.echo_fd;
    if (fd == -1) return;
    tcsetattr(fd, TCSANOW, &saved_tty);
    G.echo_fd = -1;
}

namespace {

int window_size(struct winsize* ws) { return ioctl(1, TIOCGWINSZ, ws) == 0; }

}  // namespace

int screenlines() {
    struct winsize ws;
    if (!window_size(&ws) || ws.ws_row == 0) return 24;
    return ws.ws_row;
}

int screencolumns() {
    struct winsize ws;
    if (!window_size(&ws) || ws.ws_col == 0) return 80;
    return ws.ws_col;
}

// Returns the key as a signed char widened to int, or ZGETCH_NO_KEY when no byte could
// be read (end of input or an error).
int zgetch(int fd) {
    struct termios t;
    int have = tcgetattr(fd, &t) == 0;
    cc_t vmin = 0, vtime = 0;
    if (have) {
        saved_tty = t;
        // The saved state is complete before a handler can see echo_fd and use it.
        signal_fence();
        // The descriptor is recorded before the terminal changes, so that a signal
        // arriving at any point of the wait finds it and restores the terminal.
        G.echo_fd = fd;
        signal_fence();
        vmin = t.c_cc[VMIN];
        vtime = t.c_cc[VTIME];
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        tcsetattr(fd, TCSAFLUSH, &t);
    }
    char c;
    ssize_t n = read(fd, &c, 1);
    if (have) {
        t.c_cc[VMIN] = vmin;
        t.c_cc[VTIME] = vtime;
        t.c_lflag |= ICANON | ECHO;
        tcsetattr(fd, TCSAFLUSH, &t);
        signal_fence();
        G.echo_fd = -1;
    }
    if (n != 1) return ZGETCH_NO_KEY;
    return (int)(signed char)c;
}
