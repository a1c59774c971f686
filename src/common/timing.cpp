/*
 * Hands out one table by reference; a reset overwrites it in place.
 */
#include "common/timing.h"

namespace tarnovex {
namespace {
TimingTable table;
}

TimingTable& timing() {
    return table;
}

void reset_timing() {
    table = TimingTable{};
}

}  // namespace tarnovex
