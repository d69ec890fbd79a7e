/*
 * Maps the shared block's output format to its registered implementation; a missing block or an
 * empty slot gives the no-log one.
 */
#include "logging/log_format.h"
#include "app_state.h"

const LogFormat &log_format()
{
    uint8_t f = app && app->shmem ? app->shmem->settings.output_format : uint8_t(OutputFormatNone);
    const LogFormat *chosen = log_formats[f];
    return chosen ? *chosen : *log_formats[OutputFormatNone];
}

bool register_log_format(OutputFormat format, const LogFormat &implementation)
{
    log_formats[format] = &implementation;
    return true;
}
