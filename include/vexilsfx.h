// Program entry and options: the main logic, the option parser, the banner and the
// usage summary. Owns the option fields and the pattern lists of G.
#pragma once

int vexil(int argc, char** argv);
int vx_opts(int& argc, char**& argv);
int usage(int error);
