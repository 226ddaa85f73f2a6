// Terminal control: the terminal's size, single-key reads without echo and the
// restoration of the terminal after a key wait. Owns echo_fd.
#pragma once

// Puts the terminal of a key wait back exactly as it was before the wait (safe in a
// signal handler); does nothing when no key wait has changed it.
void Echon();
int screenlines();
int screencolumns();
// Returned by zgetch when no byte could be read (end of input or an error).
constexpr int ZGETCH_NO_KEY = -256;
int zgetch(int fd);
