#pragma once

// Makes the non-throwing array allocations of this test program fail while an instance lives,
// so that the out-of-memory paths of the error value run for real.
class FailNothrowAllocations {
 public:
  FailNothrowAllocations();
  ~FailNothrowAllocations();
  FailNothrowAllocations(const FailNothrowAllocations&) = delete;
  FailNothrowAllocations& operator=(const FailNothrowAllocations&) = delete;
};
