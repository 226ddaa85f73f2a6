// Terminal control: the terminal's height, single-key reads without echo and the
// restoration of echo. Owns echo_fd.
#pragma once

void Echon();
int screenlines();
// Returned by zgetch when no byte could be read (end of input or an error).
constexpr int ZGETCH_NO_KEY = -256;
int zgetch(int fd);
