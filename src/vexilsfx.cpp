// Program entry and options: installs the fatal-signal handler, parses the options,
// prints the banner, splits the name patterns at "-x" and runs the archive.
// Owns the option fields, include/exclude patterns and counts, all_entries, comment_pause.
#include "vexilsfx.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "fileio.h"
#include "globals.h"
#include "inflate.h"
#include "parallel.h"
#include "process_.h"
#include "settings.h"

#ifndef VEXILSFX_BUG_ADDRESS
#define VEXILSFX_BUG_ADDRESS "vexilsfx-bugs@example.org"
#endif

namespace {

const int VersionMajor = 5, VersionMinor = 3, VersionPatch = 1;
const char VersionSuffix[] = "";
const char VersionDate[] = "31 May 1997";
const char BannerFormat[] = "VexilSFX %d.%d%d%s of %s, by Korlith (" VEXILSFX_BUG_ADDRESS ").\n";

void print_banner(unsigned flags) {
    vx_printf(flags, BannerFormat, VersionMajor, VersionMinor, VersionPatch, VersionSuffix, VersionDate);
}

}  // namespace

int usage(int error) {
    unsigned flags = error ? (unsigned)MSG_STDERR : 0u;
    print_banner(flags);
    vx_printf(flags, "Valid options are -tfupcz; modifiers are -abjnoqCL%sV%s.\n", "M", "X");
    vx_printf(flags, "Also -l (list), -d DIR, -N, -k, -y, -s and -e, -h, -T, -U, -x; --help explains them.\n");
    return error ? RC_BAD_OPTIONS : RC_OK;
}

namespace {

// Every option the parser takes, by group, and the exit statuses, from src/help.txt. A
// letter added to the parser belongs there too (a test compares the two). The text is
// the program's largest, so it is kept deflated (HelpDeflated, HelpSize).
#include "help_text.inc"

int show_help();

}  // namespace

namespace {

// Lowers a counter by the negation count, not below 0.
void count_down(int& field, int count) {
    field -= count;
    if (field < 0) field = 0;
}

// The plain flags: each sets its field to its value, and negated ("-" before it, once or
// more) to the other value. The counting options, and those that set several fields or
// take an argument, are handled one by one in vx_opts.
// The field first, so that an entry takes 16 bytes rather than 24.
struct PlainFlag {
    int Globals::*field;
    char letter;
    char value;
};
const PlainFlag plain_flags[] = {
    {&Globals::to_stdout, 'c', 1},
    {&Globals::match_nocase, 'C', 1},
    {&Globals::junk_paths, 'j', 1},
    {&Globals::keep_temp, 'k', 1},
    {&Globals::list_mode, 'l', LIST_ENTRIES},
    {&Globals::lowercase_names, 'L', 1},
    {&Globals::paging, 'M', 1},
    {&Globals::never_overwrite, 'n', 1},
    {&Globals::no_command, 'N', 1},
    {&Globals::show_settings, 's', 1},
    {&Globals::test_only, 't', 1},
    {&Globals::suppress_comment, 'T', 1},
    {&Globals::update, 'u', 1},
    {&Globals::lowercase_names, 'U', 0},
    {&Globals::keep_versions, 'V', 1},
    {&Globals::accept_license, 'y', 1},
};

const PlainFlag* find_plain_flag(char letter) {
    for (const PlainFlag& f : plain_flags)
        if (f.letter == letter) return &f;
    return nullptr;
}

// --jobs N: the number of entries handled side by side, 1 to JOBS_MAX; 0 when the text
// is no such number.
int jobs_count(const char* text) {
    int n = 0;
    if (!text || !*text) return 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > JOBS_MAX) return 0;
    }
    return n;
}

// The whole-word long options, looked at before an argument is taken as letters, so
// that every other argument that begins with "--" keeps its meaning (negated letters).
// 1 when arg is one of them and has been applied; --help and --jobs are the caller's.
int long_option(const char* arg) {
    if (strcmp(arg, "--list") == 0)
        G.list_mode = LIST_ENTRIES;
    else if (strcmp(arg, "--info") == 0)
        G.list_mode = LIST_INFO;
    else
        return 0;
    return 1;
}

}  // namespace

int vx_opts(int& argc, char**& argv) {
    int error = 0;
    int negative = 0;
    --argc;
    ++argv;
    while (argc > 0 && argv[0][0] == '-') {
        // In a bundle with a command, "--" ends the options: what follows is the command's.
        if (G.split_at_dashdash && strcmp(argv[0], "--") == 0) break;
        if (strcmp(argv[0], "--help") == 0) {
            argc = -1;
            return show_help();
        }
        if (long_option(argv[0])) {
            --argc;
            ++argv;
            continue;
        }
        if (strcmp(argv[0], "--jobs") == 0) {
            G.jobs = argc > 1 ? jobs_count(argv[1]) : 0;
            if (G.jobs == 0) {
                vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "error:  --jobs needs a number from 1 to %d\n", JOBS_MAX);
                error = 1;
            }
            int took = argc > 1 ? 2 : 1;
            argc -= took;
            argv += took;
            continue;
        }
        const char* s = argv[0] + 1;
        int stop_here = 0;
        int take_next = 0;
        for (; *s; ++s) {
            if (const PlainFlag* f = find_plain_flag(*s)) {
                G.*f->field = negative ? !f->value : f->value;
                negative = 0;
                continue;
            }
            switch (*s) {
            case '-': ++negative; break;
            case 'a':
                if (negative) {
                    count_down(G.text_mode, negative);
                    negative = 0;
                } else
                    ++G.text_mode;
                break;
            case 'b':
                // Negated, b only uses up the count.
                if (negative)
                    negative = 0;
                else
                    G.text_mode = 0;
                break;
            case 'd':
                // -d DIR or -dDIR; negated, it drops an earlier -d.
                if (negative) {
                    G.target_dir = nullptr;
                    negative = 0;
                } else if (s[1]) {
                    G.target_dir = s + 1;
                    s += strlen(s) - 1;
                } else if (argc > 1 && argv[1][0]) {
                    G.target_dir = argv[1];
                    take_next = 1;
                } else {
                    vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "error:  -d needs a directory name\n");
                    error = 1;
                }
                break;
            case 'e': break;
            case 'f':
                if (negative) {
                    G.freshen = G.update = 0;
                    negative = 0;
                } else
                    G.freshen = G.update = 1;
                break;
            case 'h': argc = -1; return usage(0);
            case 'o':
                if (negative) {
                    count_down(G.always_overwrite, negative);
                    negative = 0;
                } else
                    ++G.always_overwrite;
                break;
            case 'p':
                if (negative) {
                    G.to_stdout = 0;
                    count_down(G.quiet, 999);
                    negative = 0;
                } else {
                    G.to_stdout = 1;
                    G.quiet += 999;
                }
                break;
            case 'q':
                if (negative) {
                    count_down(G.quiet, negative);
                    negative = 0;
                } else
                    ++G.quiet;
                break;
            case 'x':
                // Only the whole argument "-x" counts; it ends the options when a
                // non-option argument follows it.
                if (s == argv[0] + 1 && s[1] == '\0' && argc > 1 && argv[1][0] != '-') stop_here = 1;
                break;
            case 'X':
                if (negative) {
                    count_down(G.restore_owner, negative);
                    negative = 0;
                } else
                    ++G.restore_owner;
                break;
            case 'z':
                if (negative) {
                    count_down(G.show_comment, negative);
                    negative = 0;
                } else
                    ++G.show_comment;
                break;
            default: error = 1; break;
            }
        }
        if (stop_here) break;
        argc -= 1 + take_next;
        argv += 1 + take_next;
    }

    if ((G.to_stdout && G.test_only) || (G.to_stdout && G.update) || (G.test_only && G.update) ||
        (G.list_mode && (G.to_stdout || G.test_only || G.update)) || (G.freshen && G.never_overwrite)) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC,
                  "error:  -fn or any combination of -c, -l, -p, -t, -u and -v options invalid\n");
        error = 1;
    }
    if (G.text_mode > 2) G.text_mode = 2;
    if (G.always_overwrite && G.never_overwrite) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "caution:  both -n and -o specified; ignoring -o\n");
        G.always_overwrite = 0;
    }
    if (G.paging && !isatty(1)) G.paging = 0;
    if (error) return usage(1);
    // --info prints its lines alone, for scripts: no banner, no comment.
    if (G.list_mode == LIST_INFO) G.quiet += 2;
    if (G.quiet < 2) print_banner(0);
    G.comment_pause = (G.to_stdout || G.test_only || G.show_comment || G.suppress_comment) ? 0 : 1;
    return RC_OK;
}

namespace {

int discard_message(Globals*, unsigned char*, unsigned long, unsigned) { return 0; }

int run_archive() {
    open_own_file();
    return process_zipfiles();
}

// Whether the bundle has a command, which decides what "--" means: a silent reading of
// the settings before the options are parsed.
int bundle_has_command() {
    MessageFn sink = G.message_fn;
    G.message_fn = discard_message;
    G.settings_probe = 1;
    run_archive();
    G.settings_probe = 0;
    G.message_fn = sink;
    return settings_have_command();
}

// Collects what the decoder gives for the help text.
char help_text[HelpSize + 1];
unsigned long help_length;
int take_help_text(Globals*, unsigned char* data, unsigned long size, unsigned) {
    if (size > HelpSize - help_length) size = HelpSize - help_length;
    memcpy(help_text + help_length, data, size);
    help_length += size;
    return 0;
}

// Inflates the help text through the decoder's output path, as an entry printed to
// standard output would be, and shows it as one message. Nothing of the archive's input
// is in use while the options are read.
void show_help_text() {
    EntryInfo entry;
    memset(&entry, 0, sizeof entry);
    EntryInfo* was_entry = G.current_entry;
    const MessageFn sink = G.message_fn;
    const int test_only = G.test_only, to_stdout = G.to_stdout;
    G.current_entry = &entry;
    G.message_fn = take_help_text;
    G.to_stdout = 1;
    G.test_only = 0;
    G.output_limited = 0;
    G.write_failed = 0;
    G.in_next = const_cast<unsigned char*>(HelpDeflated);
    G.in_left = (int)sizeof HelpDeflated;
    G.compressed_left = 0;
    help_length = 0;
    inflate();
    inflate_free();
    G.in_left = 0;
    G.to_stdout = to_stdout;
    G.test_only = test_only;
    G.message_fn = sink;
    G.current_entry = was_entry;
    help_text[help_length] = '\0';
    vx_printf(0, "%s", help_text);
}

// --help: the options, the exit statuses and what this bundle's settings make it do.
int show_help() {
    bundle_has_command();
    print_banner(0);
    show_help_text();
    settings_help();
    return RC_OK;
}

}  // namespace

int vexil(int argc, char** argv) {
    signal(SIGINT, handler);
    signal(SIGTERM, handler);
    signal(SIGBUS, handler);
    signal(SIGSEGV, handler);
    // A quit or a hang-up still ends the process as before, but not before the terminal
    // is restored. One that was ignored when the program started (nohup, a background
    // job) stays ignored.
    static const int later[] = {SIGQUIT, SIGHUP};
    for (int sig : later) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) signal(sig, handler);
    }
    // A closed pipe on standard output (-c, -p) must not kill the run midway: writes then
    // fail with EPIPE, and the message sink drops failed writes as it does any other.
    signal(SIGPIPE, SIG_IGN);

    // argv[0] names the program in messages; the archive is its own image, wherever
    // argv[0] points (open_own_file).
    G.archive_path = argv[0] ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            G.split_at_dashdash = bundle_has_command();
            break;
        }
    }

    int r = vx_opts(argc, argv);
    if (argc < 0 || r != 0) return G.stdout_failed && r < RC_DISK_FULL ? RC_DISK_FULL : r;

    // The arguments after the first "--" go to the bundle's command, not to the patterns.
    for (int i = 0; G.split_at_dashdash && i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = nullptr;
            G.command_args = argv + i + 1;
            argc = i;
        }
    }

    G.include_count = argc;
    G.exclude_count = 0;
    if (argc == 0) {
        G.all_entries = 1;
        return run_archive();
    }
    G.include_patterns = argv;
    for (char** p = argv; *p; ++p) {
        if (strcmp(*p, "-x") == 0) {
            if (p != argv) {
                *p = nullptr;
                G.include_count = (int)(p - argv);
            } else {
                G.include_patterns = fnames;
                G.include_count = 0;
            }
            G.exclude_patterns = p + 1;
            G.exclude_count = argc - G.include_count - 1;
            break;
        }
    }
    G.all_entries = 0;
    return run_archive();
}
