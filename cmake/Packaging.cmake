# Install rules for the package data and the Debian package.
