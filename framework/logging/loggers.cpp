/*
 * Hands a finished test's records to the run's log format.
 */
#include "logging/loggers.h"
#include "logging/log_format.h"

TestResult logging_print_results(ChildExitStatus *records, int count, TestDescriptor *test)
{
    return log_format().print_results(records, size_t(count), test);
}
