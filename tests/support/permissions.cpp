// File permissions that hold for the test even when it runs as root.
#include "support/permissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Clears two capabilities from the thread's effective set on construction and restores the saved
// set on destruction, both through raw capget and capset calls. Version 3 sets are 64 bits wide,
// hence two structures. Without an effective user id of 0 nothing is changed.
bool GetCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool SetCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

PermissionsHold::PermissionsHold() {
  if (geteuid() != 0) return;
  __user_cap_data_struct data[2] = {};
  if (!GetCaps(data)) {
    failure_ = std::string("capget: ") + strerror(errno);
    return;
  }
  saved_[0] = data[0].effective;
  saved_[1] = data[1].effective;
  // Both capability numbers are below 32, so their bits are in the first word.
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (!SetCaps(data)) {
    failure_ = std::string("running as root, and capset could not set aside CAP_DAC_OVERRIDE: ") + strerror(errno);
    return;
  }
  lowered_ = true;
}

PermissionsHold::~PermissionsHold() {
  if (!lowered_) return;
  __user_cap_data_struct data[2] = {};
  // Read afresh so that the permitted and inheritable sets are written back as they stand.
  if (!GetCaps(data)) return;
  data[0].effective = saved_[0];
  data[1].effective = saved_[1];
  SetCaps(data);
}
