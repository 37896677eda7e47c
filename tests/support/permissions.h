// File permissions that hold for the test even when it runs as root.
#pragma once

#include <string>

// While it lives, this thread loses root's power to read and write past file
// permissions (taken from the effective capabilities only, so it comes back), so that a
// folder without write permission or a file without read permission refuses root too.
class PermissionsHold {
 public:
  PermissionsHold();
  ~PermissionsHold();
  PermissionsHold(const PermissionsHold&) = delete;
  PermissionsHold& operator=(const PermissionsHold&) = delete;

  // Empty when permissions hold now; otherwise why they can't be made to.
  const std::string& failure() const { return failure_; }

 private:
  bool lowered_ = false;
  unsigned saved_[2] = {0, 0};  // the effective sets before
  std::string failure_;
};
