#include "logging/loggers.h"
#include "logging/kv_logger.h"
#include "logging/tap_logger.h"
#include "logging/yaml_logger.h"
#include "app_state.h"

TestResult logging_print_results(ChildExitStatus *records, int count, TestDescriptor *test)
{
    switch (current_output_format()) {
    case OutputFormatKeyValue: {
        KeyValuePairLogger logger(test, records, size_t(count));
        logger.make_key_prefix();
        logger.print(app->test_counter);
        return logger.result;
    }
    case OutputFormatYaml: {
        YamlLogger logger(test, records, size_t(count));
        logger.print();
        return logger.result;
    }
    case OutputFormatTap: {
        TapFormatLogger logger(test, records, size_t(count));
        logger.print(app->test_counter);
        return logger.result;
    }
    default:
        return LoggerBase(test, records, size_t(count)).result;
    }
}
