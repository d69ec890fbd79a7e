#pragma once
// What the framework core uses of the crash and hang diagnostics.
#include "diagnostics/crash_handler.h"
#include "diagnostics/crash_options.h"
#include "diagnostics/crash_report.h"
#include "diagnostics/debugger.h"
