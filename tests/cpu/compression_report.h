#pragma once
// Failure reports of the compression tests for errors returned by the
// libraries: the call's name, its code and the library's text, at the fixed
// source positions the reports have always named.
#include "logging/logging.h"
#include "test_api.h"

#include <cstddef>

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

[[noreturn]] inline void zstd_report_error(const char *what, size_t result)
{
    ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
    if (code == ZSTD_error_memory_allocation)
        log_platform_issue("E> %s reported memory allocation error", what);
    report_fail_msg_at("../tests/cpu/zstd/test", 56, "%s failed: %d (%s)", what, int(code),
                       ZSTD_getErrorString(code));
}

[[noreturn]] inline void zlib_report_error(const char *what, int code)
{
    // zError indexes a table: codes outside it have no text of their own.
    const char *text = code >= Z_VERSION_ERROR && code <= Z_NEED_DICT ? zError(code) : nullptr;
    if (code == Z_MEM_ERROR)
        log_platform_issue("E> %s reported memory allocation problems", what);
    if (!text)
        text = "unknown error message";
    report_fail_msg_at("../tests/cpu/zlib/test", 46, "%s failed: %s (%d)", what, text, code);
}
