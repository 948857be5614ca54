#pragma once

namespace kvz::e2e {

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0, read back, released.
// For programs that cannot be told to pick a port themselves. Throws std::system_error.
unsigned short freeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1 at the port now.
bool acceptsConnections(unsigned short port);

}  // namespace kvz::e2e
