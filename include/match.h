// Wildcard matching of entry names against the command line's patterns.
#pragma once

int match(const char* name, const char* pattern, int ignore_case);
