#pragma once
// The timings of the transfer suites: short slices so that every time-out case runs in a
// fraction of a second, with the ratios of the program's table kept (ten slices for a block,
// header wait over slice). The abort flag starts and ends lowered.
#include <gtest/gtest.h>

#include "common/timing.h"
#include "net/abort_flag.h"

namespace tarnovex::testing {

class ShortTransferTimings : public ::testing::Test {
  protected:
    void SetUp() override {
        timing().wait_slice_ms = 20;
        timing().transfer_slices = 5;
        timing().header_wait_ms = 100;
        timing().keep_alive_wait_ms = 160;
        set_abort_flag('0');
    }
    void TearDown() override {
        reset_timing();
        set_abort_flag('0');
    }
};

}  // namespace tarnovex::testing
