#pragma once
// What the framework core uses of the CPU and platform services. The
// frequency manager is left out: its few users include platform/frequency.h
// themselves, so that a change there rebuilds them alone.
#include "app_state.h"
#include "platform/affinity.h"
#include "platform/cpu_detect.h"
#include "platform/cpu_dump.h"
#include "platform/cpu_sets.h"
#include "platform/device_schedulers.h"
#include "platform/discovery.h"
#include "platform/failure_analysis.h"
#include "platform/feature_text.h"
#include "platform/kvm_group.h"
#include "platform/probes.h"
#include "platform/slice_plans.h"
#include "platform/thermal.h"
#include "platform/topology.h"

#include <cstdint>
#include <string>
#include <vector>
