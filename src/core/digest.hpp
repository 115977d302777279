#pragma once
// SHA-256 as the certificate pins are written: 64 lower-case hex digits.
#include <string>
#include <string_view>

namespace trelk {

// libgcrypt needs one initialisation per process before any use.
void ensure_gcrypt();

std::string sha256_hex(std::string_view bytes);

// The DER bytes of the first certificate in a PEM text; "" when there is none.
std::string pem_certificate_der(std::string_view pem);

}  // namespace trelk
