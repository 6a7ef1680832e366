#pragma once
// The CAs every TLS connection of the process verifies against, parsed once per
// file and shared by every transfer handle: parsing Debian's bundle (about 150
// certificates) costs some 20 ms of CPU and 0.8 MiB, so a copy per thread made
// each new worker's first call pay that, and a burst of new workers pay it all
// at once inside their handshakes.

#include <openssl/x509_vfy.h>

#include <string>

namespace gw::github::internal {

// The bundle curl trusts by default ("" when it has none).
const std::string& DefaultCAFile();

// The parsed store of `file`, with a reference for the caller, or nullptr when
// it cannot be read. Parsed again only when the file changes (another inode,
// size or modification time); while one thread parses a changed file, the
// others keep using the store parsed before.
X509_STORE* SharedTrustStore(const std::string& file);

}  // namespace gw::github::internal
