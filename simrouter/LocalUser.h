// The router's local user, a person with a shell who is not root: sim-init
// serves them and /sim/as-local-user asks.
#pragma once

namespace simrouter {

inline constexpr unsigned kLocalUserId = 4242;  // their uid and gid
inline constexpr const char* kLocalUserSocket = "/sim/local-user";
// Longest command one request carries.
inline constexpr unsigned long kLocalUserCommandMax = 65536;

}  // namespace simrouter
