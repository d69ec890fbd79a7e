// Feature masks as text.
#include "platform/feature_text.h"
#include "platform/cpu_detect.h"

// Bit i of the pair stands for entry i of the name table: i = 70 tests bit 6 of high.
std::string cpu_features_to_string(uint64_t low, uint64_t high)
{
    std::string s;
    for (int i = 0; i < cpu_feature_count; ++i) {
        uint64_t w = i < 64 ? low : high;
        if (!(w & (uint64_t(1) << (i % 64))))
            continue;
        if (!s.empty())
            s += ',';
        s += cpu_feature_names[i];
    }
    return s;
}
