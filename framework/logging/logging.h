#pragma once
// Message streams and log output: what the rest of the program calls.
#include "app_state.h"
#include "logging/knob_value.h"
#include "logging/log_format.h"
#include "logging/log_writes.h"
#include "logging/loggers.h"
#include "logging/message_stream.h"
#include "logging/output.h"
#include "logging/report_texts.h"
#include "logging/run_header.h"
#include "logging/text_format.h"

#include <cstdint>

// The log's descriptors and progress state are process-wide (app_state.h).
