#pragma once

#include <iosfwd>

#include "host/HostOptions.h"

namespace Poco {
class Logger;
}

namespace kvz::host::ConfigCheck {

// `mukvz-host --check-config`: what the host would find wrong at its start, found without
// starting it. Reads every file the options name (the plugin module must be a readable file; the
// password file is read; the CA, certificate and key files must hold PEM certificates and a
// private key that belongs to the certificate), binds the HTTP address and lets it go again, and
// checks that --sma is a numeric address. A broker host name that does not resolve now is
// reported but is no problem: the host retries the broker as it does one that is down.
//
// On success writes what the host would run with to `out` and returns 0; else writes the first
// problem to `err` (at err priority when `journal`) and returns 2. Warnings (a secret file that a
// group may read) go to `log`. Main thread; throws nothing but std::bad_alloc.
int run(const HostOptions& options, std::ostream& out, std::ostream& err, bool journal,
        Poco::Logger& log);

}  // namespace kvz::host::ConfigCheck
