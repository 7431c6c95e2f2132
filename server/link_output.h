// A connection's output as counted: bytes queued and written, what the cap holds, what surely reached the peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conn.h"

namespace ymsgd {

// n bytes from the front of l's output reached the socket.
void sent(Link &l, size_t n);
// Unsent output held against the cap: all of it but the part of the login burst not yet written.
size_t held(const Link &l);
// Bytes l's output can still take before it passes cap.
size_t room(const Link &l, size_t cap);
// Bytes of l's output that the peer's TCP has acknowledged.
uint64_t acked(const Link &l);

} // namespace ymsgd
