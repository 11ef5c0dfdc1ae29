// What one executable of the client is built with: the version it is and
// the public key its updates must be signed with. Each executable links a
// source of its own made from app/resources/build_identity.cpp.in
// (morvia_build_identity() in CMake): the product with the project's
// version and packaging/update-signing-key.pem, the update tests' client
// variants with their own version and the tests' throwaway key.
#pragma once

#include <string_view>

namespace morvia {

// "1.0.0": the CMake project's version, as the setup and the list of
// installed programs show it.
std::string_view clientVersion();
// The ECDSA P-256 public key (PEM) an update feed's signature is checked
// with. Built in: nothing outside the executable can replace it.
std::string_view updateSigningKey();

} // namespace morvia
