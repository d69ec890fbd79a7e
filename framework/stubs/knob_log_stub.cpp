// Stand-in until the message streams record knob reads.
#include "knobs.h"

void log_test_option_used(std::string_view, const KnobValue &) {}
