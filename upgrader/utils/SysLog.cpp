/*
 * Hands the text to syslog, up to its first NUL byte.
 */
#include "upgrader/utils/SysLog.h"

#include <syslog.h>

namespace vexo::upgrader::utils {

void SysLog(int priority, const std::string& text) { syslog(priority, "%s", text.c_str()); }

}  // namespace vexo::upgrader::utils
