// Placeholder until the log writer lands.
#include "logging/log_writer.h"

namespace tarnovex {

void log_writer_thread() {}

}  // namespace tarnovex
