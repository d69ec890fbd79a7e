// The KVM device: opened once per run by the "kvm" group's initialiser and
// kept for the virtual-machine runner; checked by each KVM test's init.
#include "platform/kvm_group.h"
#include "platform/kvm.h"
#include "platform/platform.h"
#include "logging/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

static constexpr int kvm_api_version = 12;

int kvm_open_failed(TestDescriptor *)
{
    errno = ~kvm_fd.get();
    log_skip(-1, OSResourceIssueSkipCategory, "Failed to open /dev/kvm: %m");
    return -255;
}

static int open_kvm_device()
{
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    kvm_fd.reset(fd >= 0 ? fd : ~errno);
    return fd;
}

test_callback kvm_group_init()
{
    return open_kvm_device() >= 0 ? nullptr : kvm_open_failed;
}

static void close_kvm_device()
{
    kvm_fd.reset();
}

static int negated_errno()
{
    return errno > 0 ? -errno : -EIO;
}

int kvm_generic_init(TestDescriptor *test)
{
    if (!test->test_kvm_config) {
        log_message(thread_num, "I> Test '%s' does not define KVM test configuration.", test->id);
        return 1;
    }
    // A child started by exec does not inherit the descriptor, and an
    // earlier cleanup closed it.
    if (kvm_fd.get() < 0 && open_kvm_device() < 0) {
        log_skip(-1, OSResourceIssueSkipCategory, "Failed to open /dev/kvm: %m");
        return -255;
    }

    int version = ioctl(kvm_fd.get(), kvm_request::get_api_version, 0);
    if (version < 0) {
        int rc = negated_errno();
        log_message(thread_num, "I> Failed to retrieve KVM version.");
        close_kvm_device();
        return rc;
    }
    if (version != kvm_api_version) {
        // Not an error of the call itself, but no run can use this device.
        log_message(thread_num, "I> KVM version 12 is required. Got %d.\n", version);
        close_kvm_device();
        return -ENOTSUP;
    }

    int user_memory = ioctl(kvm_fd.get(), kvm_request::check_extension, kvm_cap_user_memory);
    if (user_memory < 0) {
        int rc = negated_errno();
        log_message(thread_num, "I> KVM_CHECK_EXTENSION for KVM_CAP_USER_MEMORY failed.\n");
        close_kvm_device();
        return rc;
    }
    if (user_memory == 0) {
        log_skip(thread_num, DeviceNotFoundSkipCategory, "KVM_CAP_USER_MEMORY is not available, but required.\n");
        close_kvm_device();
        return -255;
    }
    return 0;
}

int kvm_generic_cleanup(TestDescriptor *)
{
    close_kvm_device();
    return 0;
}
