// The one place that sends messages to syslog.
#pragma once

#include <string>

namespace vexo::upgrader::utils {

// Sends the text at the given priority (LOG_ERR, LOG_INFO, LOG_DEBUG) with the
// default identity and facility. The text is always passed through "%s", so
// text from files or names never acts as a format.
void SysLog(int priority, const std::string& text);

}  // namespace vexo::upgrader::utils
