#pragma once

#include <string>

namespace Poco {
class Logger;
}

namespace kvz::host::SecretFile {

// Files given to the host on its command line that it reads at start-up: a password file, a
// private key, certificates. Each must be a regular file (so that reading it cannot block on a
// pipe or a device) that the host can read; one with a secret must not be readable or writable
// by other users, and a warning is logged when a group that the host is not in may read it.
// Every failure throws std::runtime_error naming the option and the file. Under the service's
// unit (CREDENTIALS_DIRECTORY set, or a file in /run/credentials/) the reason says what to do
// there: which /etc/credstore file to create and its mode, and that the sandbox hides /root,
// /home, /run/user and the system's /tmp.
//
// Stateless; any thread.

// The maximum length of an MQTT password.
inline constexpr std::size_t kMaxPasswordBytes = 65535;

// The first line of the file, without its line end ("\n" or "\r\n"). Refuses an empty first line
// and one longer than kMaxPasswordBytes.
std::string readPassword(const std::string& option, const std::string& path, Poco::Logger& log);
// Checks that the host can read the file; with `secret`, also who else may.
void checkReadable(const std::string& option, const std::string& path, bool secret,
                   Poco::Logger& log);

}  // namespace kvz::host::SecretFile
