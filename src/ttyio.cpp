// Terminal control: the terminal's row count, single-key reads without echo and line
// buffering, and the restoration of echo. Owns echo_fd.
#include "ttyio.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "globals.h"

void Echon() {
    if (G.echo_fd == -1) return;
    struct termios t;
    if (tcgetattr(G.echo_fd, &t) == 0) {
        t.c_lflag |= ECHO;
        tcsetattr(G.echo_fd, TCSAFLUSH, &t);
    }
    G.echo_fd = -1;
}

int screenlines() {
    struct winsize ws;
    if (ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return 24;
    return ws.ws_row;
}

// Returns the key as a signed char widened to int, or ZGETCH_NO_KEY when no byte could
// be read (end of input or an error).
int zgetch(int fd) {
    struct termios t;
    int have = tcgetattr(fd, &t) == 0;
    cc_t vmin = 0, vtime = 0;
    // The descriptor is recorded before echo goes off, so that a signal arriving at any
    // point of the wait finds it and turns echo back on.
    G.echo_fd = fd;
    if (have) {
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
    }
    G.echo_fd = -1;
    if (n != 1) return ZGETCH_NO_KEY;
    return (int)(signed char)c;
}
