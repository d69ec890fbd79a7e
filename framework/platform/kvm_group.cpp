// Group initialiser of the "kvm" group: the device is opened once per run,
// before any of the group's tests, and kept for the virtual-machine runner.
#include "platform/platform.h"
#include "logging/logging.h"

#include <errno.h>
#include <fcntl.h>

// The open descriptor, or the complement of errno when the open failed.
int kvm_device_fd = -1;

int kvm_open_failed(TestDescriptor *)
{
    errno = ~kvm_device_fd;
    log_skip(-1, OSResourceIssueSkipCategory, "Failed to open /dev/kvm: %m");
    return -255;
}

test_callback kvm_group_init()
{
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        kvm_device_fd = fd;
        return nullptr;
    }
    kvm_device_fd = ~errno;
    return kvm_open_failed;
}
