// Process-wide settings of wardfs, written only while the command line is parsed.
#pragma once

#include <fuse.h>

extern int base_dir_fd;
extern int copyup_enabled;
extern int xattr_enabled;
// --record FILE: the file named on the command line, and its descriptor (-1 without it).
extern const char *record_file;
extern int record_fd;

enum {
    OPTION_KEY_HELP = 0,
    OPTION_KEY_VERSION = 1,
    OPTION_KEY_COPYUP = 2,
    OPTION_KEY_XATTR = 3,
    OPTION_KEY_NO_PASSTHROUGH = 4,
    OPTION_KEY_RECORD = 5,
    OPTION_KEY_QUIET = 6,
    OPTION_KEY_BASE_LOCKS = 7,
};

extern const struct fuse_opt option_table[];
int process_option(void *data, const char *arg, int key, struct fuse_args *outargs);
// -o no_passthrough
extern int passthrough_disabled;
// -o quiet, and whether refusals go to standard error (the foreground) or syslog.
extern int refusals_quiet;
extern bool log_to_stderr;
