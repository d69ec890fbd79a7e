// Stand-in for the command-line parser until it is built: only --version
// and the bare program are understood.
#include "options.h"

#include <stdio.h>
#include <string.h>

int parse_command_line(ProgramOptions &opts, int argc, char **argv, ApplicationState *)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0) {
            opts.action = PrintVersion;
            continue;
        }
        fprintf(stderr, "%s: unrecognized option '%s'\nTry '%s --help' for more information.\n",
                argv[0], argv[i], argv[0]);
        return 64;
    }
    return 0;
}
